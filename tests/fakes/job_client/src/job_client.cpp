/*
 * Plays the caller's side of a run. Each Caller gets its own box key pair, payloads are sealed to
 * the node's public box key inside the run request JSON, and requests go out over tf::http.
 * check_receipt rebuilds the signed text from the reply, hashes it, verifies it with the node's
 * signing key, and opens the sealed output with the caller's key pair. Opening only works when
 * check_receipt gets the same Caller whose box_public went into run_request_body.
 */
#include "tf_fakes/job_client.hpp"

#include <sodium.h>

#include "nightweave_core/receipts/canonical_json.hpp"
#include "tf/encoding.hpp"
#include "tf/sha256.hpp"

namespace tf_fakes::job_client {

using namespace std::chrono_literals;

// If libsodium cannot start, the buffers are left as allocated and no key pair is generated.
Caller::Caller() : box_public(crypto_box_PUBLICKEYBYTES), box_secret(crypto_box_SECRETKEYBYTES) {
  if (sodium_init() < 0) return;
  crypto_box_keypair(box_public.data(), box_secret.data());
}

std::string b64(const Bytes& bytes) { return tf::base64_encode(bytes); }

std::string sealed_b64(const std::string& plain, const Bytes& recipient_public) {
  // A sealed box is crypto_box_SEALBYTES longer than its text, so a 10-byte payload yields 10 +
  // crypto_box_SEALBYTES bytes before base64.
  Bytes sealed(plain.size() + crypto_box_SEALBYTES);
  crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                  recipient_public.data());
  return b64(sealed);
}

std::string payload_text(const tf::json::Value& payload) {
  return payload.is_string() ? payload.get<std::string>() : tf::json::to_text(payload);
}

std::string run_request_body(const std::string& job_id, const tf::json::Value& payload, const Bytes& node_box_public,
                             const Caller& caller, const tf::json::Value& extra) {
  tf::json::Value request = tf::json::Value::object();
  request["job_id"] = job_id;
  request["ciphertext_b64"] = sealed_b64(payload_text(payload), node_box_public);
  request["recipient_pub_b64"] = b64(node_box_public);
  request["caller_box_pub_b64"] = b64(caller.box_public);
  request["caller_id"] = "caller-e2e";
  // Extra members are assigned after the fixed ones, so a key such as "caller_id" in extra
  // replaces the default.
  for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
  return tf::json::to_text(request);
}

tf::Result<tf::http::Response, tf::http::Error> post_run(const std::string& url, const std::string& body) {
  tf::http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"content-type", "application/json"}, {"expect", ""}};
  r.body = body;
  r.timeout = 120s;
  return tf::http::send(r);
}

tf::Result<tf::http::Response, tf::http::Error> get(const std::string& url) {
  tf::http::Request r;
  r.url = url;
  r.timeout = 30s;
  return tf::http::send(r);
}

CheckedReceipt check_receipt(const std::string& reply_body, const Bytes& node_sign_public, const Caller& caller) {
  CheckedReceipt out;
  auto parsed = tf::json::parse(reply_body);
  // A reply that does not parse or is not an object leaves the defaults: empty hash,
  // signature_valid false, no output.
  if (!parsed || !parsed->is_object()) return out;
  out.receipt = *parsed;
  tf::json::Value body = out.receipt;
  // These four members are dropped because the signed body excludes them. The one canonical text
  // is both hashed and verified, so both results depend on canonical_json matching the node's.
  for (const char* key : {"signature", "signer_pub", "content_hash", "sealed_output_b64"}) body.erase(key);
  const std::string text = nightweave_core::receipts::canonical_json(body);
  out.recomputed_hash = tf::sha256_hex(text);

  const auto signature = out.receipt.value("signature", std::string());
  // The signature is base64url, unlike the standard base64 of the sealed output. A signature or
  // key that fails to decode or has the wrong length leaves signature_valid false.
  const auto sig_bytes = tf::base64url_decode(signature);
  out.signature_valid =
      sig_bytes && sig_bytes->size() == crypto_sign_BYTES && node_sign_public.size() == crypto_sign_PUBLICKEYBYTES &&
      crypto_sign_verify_detached(sig_bytes->data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  node_sign_public.data()) == 0;

  if (out.receipt.contains("sealed_output_b64") && out.receipt["sealed_output_b64"].is_string()) {
    const auto sealed = tf::base64_decode(out.receipt["sealed_output_b64"].get<std::string>());
    // The length check keeps the size subtraction below from wrapping. A seal that fails to open
    // leaves output empty.
    if (sealed && sealed->size() >= crypto_box_SEALBYTES) {
      std::string plain(sealed->size() - crypto_box_SEALBYTES, '\0');
      if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()), sealed->data(), sealed->size(),
                               caller.box_public.data(), caller.box_secret.data()) == 0) {
        out.output = std::move(plain);
      }
    }
  }
  return out;
}

}  // namespace tf_fakes::job_client
