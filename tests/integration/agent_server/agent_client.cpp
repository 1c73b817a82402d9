/*
 * Starts the agent harness as a child process and acts as a job caller against it. make_node_keys
 * writes node keys to a file, and Harness passes that file's path to the child, which prints its
 * port on its first line. A Caller's key pair and the node's box key go into run_request_body, and
 * post_run sends that text. check_receipt then verifies the reply against the node's signing key
 * and opens its output with the same Caller.
 */
#include "agent_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/keystore/stored_keys.hpp"
#include "nightweave_core/receipts/canonical_json.hpp"
#include "tf/encoding.hpp"

namespace agent_test {

using namespace std::chrono_literals;

// mkdtemp fills in the XXXXXX in place, and on failure the result has an empty path. The temporary
// ofstream closes at the end of its statement, so the file is complete before a Harness reads it.
NodeKeyFiles make_node_keys() {
  auto keys = nightweave_core::crypto::NodeKeys::generate();
  char folder[] = "/tmp/tf-agent-keys-XXXXXX";
  NodeKeyFiles out;
  if (::mkdtemp(folder) == nullptr) return out;
  out.path = std::string(folder) + "/node-keys.json";
  std::ofstream(out.path) << nightweave_core::keystore::write_stored_keys_json(
      {keys.box_private, keys.box_public, keys.sign_private, keys.sign_public});
  out.box_public = keys.box_public;
  out.sign_public = keys.sign_public;
  return out;
}

Harness::Harness(const NodeKeyFiles& keys, const std::string& runtime_url, const std::string& scheduler_url) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  // In the child the pipe's write end becomes standard output. O_CLOEXEC closes the original
  // descriptors at exec while the dup2 copy survives, and a failed exec exits with 127.
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    std::vector<std::string> args = {TF_AGENT_HARNESS, "--keys", keys.path, "--runtime", runtime_url,
                                     "--scheduler", scheduler_url, "--port", "0", "--node-id", "node-e2e"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent closes its write end first, so a child that dies without printing makes read return
  // 0 instead of blocking; the loop stops at the first newline or at end of stream.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') first_line_ += c;
  ::close(fds[0]);
  // stoi reads only the leading digits, so "port=8123 box_public=..." gives 8123. Any other first
  // line leaves port_ at 0 and started() false.
  if (first_line_.starts_with("port=")) port_ = static_cast<std::uint16_t>(std::stoi(first_line_.substr(5)));
}

Harness::~Harness() { stop(); }

std::string Harness::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void Harness::switch_backend_off() const {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

// pid_ is reset after the wait, so a second call, including the destructor's, returns -1 without
// signalling. The raw status is 0 only for an exit with code 0.
int Harness::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

Caller::Caller() : box_public(crypto_box_PUBLICKEYBYTES), box_secret(crypto_box_SECRETKEYBYTES) {
  crypto_box_keypair(box_public.data(), box_secret.data());
}

std::string b64(const Bytes& bytes) { return tf::base64_encode(bytes); }

std::string sealed_b64(const std::string& plain, const Bytes& recipient_public) {
  // The sealed box is the plain text plus crypto_box_SEALBYTES, so a 5-byte text gives 53 bytes.
  Bytes sealed(plain.size() + crypto_box_SEALBYTES);
  crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                  recipient_public.data());
  return b64(sealed);
}

std::string run_request_body(const std::string& job_id, const tf::json::Value& payload, const Bytes& node_box_public,
                             const Caller& caller, const tf::json::Value& extra) {
  const std::string plain = payload.is_string() ? payload.get<std::string>() : tf::json::to_text(payload);
  tf::json::Value request = tf::json::Value::object();
  request["job_id"] = job_id;
  request["ciphertext_b64"] = sealed_b64(plain, node_box_public);
  request["recipient_pub_b64"] = b64(node_box_public);
  request["caller_box_pub_b64"] = b64(caller.box_public);
  request["caller_id"] = "caller-e2e";
  // extra is applied last, so its members replace the defaults above; tests use this to send a
  // wrong ciphertext, recipient or caller key.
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
  if (!parsed || !parsed->is_object()) return out;
  out.receipt = *parsed;
  tf::json::Value body = out.receipt;
  // These members are removed so the canonical text matches what was signed. The hash and the
  // signature are both taken over that same text.
  for (const char* key : {"signature", "signer_pub", "content_hash", "sealed_output_b64"}) body.erase(key);
  const std::string text = nightweave_core::receipts::canonical_json(body);

  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  out.recomputed_hash = tf::bytes_to_hex(digest);

  const auto signature = out.receipt.value("signature", std::string());
  const auto sig_bytes = tf::base64url_decode(signature);
  // The signature is base64url, unlike the sealed output's standard base64. A signature or key of
  // the wrong length gives false without verifying.
  out.signature_valid = sig_bytes && sig_bytes->size() == crypto_sign_BYTES && node_sign_public.size() == 32 &&
                        crypto_sign_verify_detached(sig_bytes->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                    text.size(), node_sign_public.data()) == 0;

  if (out.receipt.contains("sealed_output_b64") && out.receipt["sealed_output_b64"].is_string()) {
    const auto sealed = tf::base64_decode(out.receipt["sealed_output_b64"].get<std::string>());
    // The size check keeps the subtraction from wrapping. output stays empty if the box does not
    // open with the caller's key pair.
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

}  // namespace agent_test
