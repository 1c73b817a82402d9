#pragma once
// A job client for the agent server: starts tf_agent_harness with node keys of its own, seals
// payloads to the node with libsodium, posts them to "/v1/run", opens the sealed output and checks
// receipts against the node's known signing key.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tf/http.hpp"
#include "tf/json.hpp"

namespace agent_test {

using Bytes = std::vector<std::uint8_t>;

struct NodeKeyFiles {
  Bytes box_public;
  Bytes sign_public;
  std::string path;  // the keys in the key store's text form
};

// New node keys written to a file in a fresh temporary folder.
NodeKeyFiles make_node_keys();

// The harness program, stopped with SIGTERM when destroyed.
class Harness {
 public:
  Harness(const NodeKeyFiles& keys, const std::string& runtime_url, const std::string& scheduler_url);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  std::string url(const std::string& path) const;
  // What stopping the node worker does: backend flag off, kill signal sent.
  void switch_backend_off() const;
  // Sends SIGTERM and waits; the exit status as waitpid reports it.
  int stop();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string first_line_;
};

// A caller's box key pair.
struct Caller {
  Bytes box_public;
  Bytes box_secret;
  Caller();
};

std::string b64(const Bytes& bytes);
// The text sealed to the key, in standard base64.
std::string sealed_b64(const std::string& plain, const Bytes& recipient_public);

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

}  // namespace agent_test
