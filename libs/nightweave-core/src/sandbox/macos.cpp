#include "nightweave_core/sandbox/macos.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "nightweave_core/sandbox/sandbox.hpp"
#include "tf/http.hpp"
#include "tf/io_error.hpp"
#include "tf/json.hpp"
#include "tf/url.hpp"

namespace nightweave_core::sandbox {
namespace traits {

SandboxCaps::SandboxCaps() : scratch_root(std::filesystem::temp_directory_path() / "nightweave-scratch") {}

}  // namespace traits

namespace macos {
namespace {

// The inference request's fixed time limit (the default caps' timeout).
constexpr std::chrono::seconds kInferenceTimeout{240};
// Why the inference request was not sent when no descriptor was free for its connection.
constexpr std::string_view kNoDescriptorText = "no descriptor for the runtime connection";
// Fresh names tried before prepare_scratch gives up on folders that already exist.
constexpr int kScratchAttempts = 8;

std::uint64_t next_random() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  return generator();
}

// The inference request's exchange, on the job's client when it has one.
tf::Result<tf::http::Response, tf::http::Error> exchange(const tf::http::Request& req,
                                                         const std::atomic<bool>* cancelled, tf::http::Client* client,
                                                         const SandboxFaults& faults) {
  if (faults.exchange) {
    if (auto failure = faults.exchange(req)) return tf::err(std::move(*failure));
  }
  return client != nullptr ? client->send(req, cancelled) : tf::http::send(req, cancelled);
}

// On the job's client, a reply that is not a whole generate answer (another status, not JSON, no
// "response" text) leaves the connection out of step with the job's later exchanges: the
// connection goes with it, and the job fails. An exchange that could not get memory is the node's
// shortage, as the worker's own is.
tf::Result<InferenceOutcome, SandboxError> inference_worker(const std::string& url, const std::string& body,
                                                            const std::atomic<bool>* cancelled,
                                                            tf::http::Client* client, const SandboxFaults& faults) {
  tf::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"content-type", "application/json"}};
  req.body = body;
  req.timeout = kInferenceTimeout;
  req.max_body_bytes = kMaxReplyBytes;
  auto sent = exchange(req, cancelled, client, faults);
  if (!sent) {
    if (sent.error().out_of_memory) return tf::err(SandboxError::out_of_memory());
    if (sent.error().out_of_descriptors)
      return tf::err(SandboxError::resource_cap_exceeded(std::string(kNoDescriptorText)));
    return tf::err(SandboxError::unavailable(sent.error().message));
  }
  const auto refuse = [client](std::string text) {
    if (client != nullptr) client->drop();
    return tf::err(SandboxError::unavailable(std::move(text)));
  };
  const tf::http::Response& reply = *sent;
  if (!reply.is_success()) return refuse("ollama status " + tf::http::status_text(reply.status));
  if (reply.body_truncated) return refuse(fmt::format("ollama reply longer than {} bytes", kMaxReplyBytes));
  auto parsed = tf::json::parse(reply.body);
  if (!parsed) return refuse(parsed.error().message);
  const tf::json::Held answer = std::move(*parsed);  // taken apart, never destroyed whole
  if (answer->is_object()) {
    auto it = answer->find("response");
    if (it != answer->end() && it->is_string()) return InferenceOutcome{traits::Completed{it->get<std::string>()}};
  }
  return refuse("missing response field");
}

}  // namespace

std::string_view host_of(std::string_view text) {
  const std::string_view authority = tf::authority_text(text);
  const auto parts = tf::split_authority(authority);
  if (!parts) return authority;
  std::string_view host = parts->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return host;
}

MacosOllamaSandbox::MacosOllamaSandbox(SandboxCaps caps, SandboxFaults faults)
    : caps_(std::move(caps)), faults_(std::move(faults)) {}

std::vector<std::string> MacosOllamaSandbox::egress_attempts() const {
  std::lock_guard lock(egress_mutex_);
  return egress_attempts_;
}

void MacosOllamaSandbox::record_egress(std::string attempt) {
  std::lock_guard lock(egress_mutex_);
  egress_attempts_.push_back(std::move(attempt));
}

tf::Result<std::filesystem::path, SandboxError> MacosOllamaSandbox::prepare_scratch() {
  std::error_code ec;
  std::filesystem::create_directories(caps_.scratch_root, ec);
  if (ec) return tf::err(SandboxError::unavailable(tf::IoError::from_errno(ec.value()).display()));
  // Each job's folder is new and private: a folder that already exists under the drawn name may
  // belong to someone else, so another name is drawn instead of reusing it.
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
    std::filesystem::path path = caps_.scratch_root / fmt::format("job-{}", next_random());
    if (::mkdir(path.c_str(), 0700) == 0) {
      if (::chmod(path.c_str(), 0700) != 0) {
        last_error = errno;
        std::filesystem::remove(path, ec);
        break;
      }
      return path;
    }
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return tf::err(SandboxError::unavailable(tf::IoError::from_errno(last_error).display()));
}

void MacosOllamaSandbox::wipe_scratch(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

tf::Status<SandboxError> MacosOllamaSandbox::check_egress_allowed(std::string_view host) {
  const std::string_view name = host_of(host);
  if (name == "127.0.0.1" || name == "localhost") return tf::Unit{};
  record_egress(std::string(host));
  return tf::err(SandboxError::egress_blocked());
}

tf::Result<InferenceOutcome, SandboxError> MacosOllamaSandbox::run_inference(std::string_view model,
                                                                             std::string_view prompt,
                                                                             std::uint32_t max_tokens,
                                                                             const std::atomic<bool>* cancelled,
                                                                             tf::http::Client* runtime_client) {
  // Memory that cannot be had on the way to the worker (the request, the thread's start) is the
  // node's shortage, as it is on the worker's thread.
  try {
    return run_inference_unguarded(model, prompt, max_tokens, cancelled, runtime_client);
  } catch (const std::bad_alloc&) {
    return tf::err(SandboxError::out_of_memory());
  }
}

tf::Result<InferenceOutcome, SandboxError> MacosOllamaSandbox::run_inference_unguarded(
    std::string_view model, std::string_view prompt, std::uint32_t max_tokens, const std::atomic<bool>* cancelled,
    tf::http::Client* runtime_client) {
  if (max_tokens > caps_.max_output_tokens) return InferenceOutcome{traits::CapExceeded{"max_output_tokens"}};
  if (word_count(prompt) > caps_.max_context_tokens) return InferenceOutcome{traits::CapExceeded{"max_context_tokens"}};
  if (prompt.find(kEgressProbeMarker) != std::string_view::npos) {
    record_egress("external");
    return InferenceOutcome{traits::EgressDenied{}};
  }

  const std::string url = "http://" + caps_.ollama_addr + "/api/generate";
  std::string text;
  {
    // Built member by member inside a value that is taken apart if memory runs out on the way,
    // each member placed before its value is made in it (tf::json::put). Every object is made
    // whole before a member goes into it: a member made an object by its first key, with no
    // memory for it, would be left half-made, beyond any destructor.
    tf::json::Held body = tf::json::Value::object();
    tf::json::put(*body, "model", model);
    tf::json::put(*body, "prompt", prompt);
    tf::json::put(*body, "stream", false);
    tf::json::Value& options = tf::json::put(*body, "options", tf::json::Value::object());
    tf::json::put(options, "num_predict", max_tokens);
    text = tf::json::to_text(*body);
  }

  std::optional<tf::Result<InferenceOutcome, SandboxError>> outcome;
  try {
    std::thread worker([&] {
      try {
        if (faults_.inference) faults_.inference();
        outcome.emplace(inference_worker(url, text, cancelled, runtime_client, faults_));
      } catch (const std::bad_alloc&) {
        // Told apart from any other failure of the worker without asking for more memory.
        outcome.emplace(tf::err(SandboxError::out_of_memory()));
      } catch (...) {
        outcome.reset();
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    // A thread refused for want of memory or threads is the node's shortage, answered as busy.
    if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory) {
      return tf::err(SandboxError::out_of_memory());
    }
    return tf::err(SandboxError::unavailable(std::string("inference thread could not start: ") + e.what()));
  }
  if (!outcome) return tf::err(SandboxError::unavailable("inference thread panicked"));
  return std::move(*outcome);
}

}  // namespace macos

std::shared_ptr<traits::JobSandbox> platform_sandbox(SandboxCaps caps) {
  return std::make_shared<macos::MacosOllamaSandbox>(std::move(caps));
}

SandboxCaps caps_for_runtime(std::string_view ollama_url) {
  SandboxCaps caps;
  if (const auto parts = tf::split_authority(tf::authority_text(ollama_url)); parts && !parts->host.empty()) {
    caps.ollama_addr = std::string(parts->host);
    if (parts->port) caps.ollama_addr.append(":").append(*parts->port);
  }
  return caps;
}

}  // namespace nightweave_core::sandbox
