#pragma once
// A job client for the node's agent server, as a caller in the mesh would send a job: seals the
// payload to the node's box key with libsodium, posts the run request to "/v1/run", opens the
// sealed output with the caller's key and checks the receipt against the node's known signing key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tf/http.hpp"
#include "tf/json.hpp"
#include "tf/sha256.hpp"

namespace tf_fakes::job_client {

using Bytes = std::vector<std::uint8_t>;

// A caller's box key pair.
struct Caller {
  Bytes box_public;
  Bytes box_secret;
  Caller();
};

std::string b64(const Bytes& bytes);
// The text sealed to the key, in standard base64.
std::string sealed_b64(const std::string& plain, const Bytes& recipient_public);
// The lower-case hex SHA-256 of the text.
using tf::sha256_hex;

// The payload as the node decrypts it: a string as it stands, anything else as JSON text.
std::string payload_text(const tf::json::Value& payload);
// The sealed payload and the run request around it; `extra` members are merged into the request.
std::string run_request_body(const std::string& job_id, const tf::json::Value& payload, const Bytes& node_box_public,
                             const Caller& caller, const tf::json::Value& extra = tf::json::Value::object());

tf::Result<tf::http::Response, tf::http::Error> post_run(const std::string& url, const std::string& body);
tf::Result<tf::http::Response, tf::http::Error> get(const std::string& url);

struct CheckedReceipt {
  tf::json::Value receipt;  // the whole reply
  std::string recomputed_hash;
  bool signature_valid = false;
  std::optional<std::string> output;  // the sealed output, opened
};

// Recomputes the body and its hash from the reply's members, verifies the signature with the
// node's known key and opens the output with the caller's key.
CheckedReceipt check_receipt(const std::string& reply_body, const Bytes& node_sign_public, const Caller& caller);

}  // namespace tf_fakes::job_client
