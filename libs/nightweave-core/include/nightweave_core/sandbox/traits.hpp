#pragma once
// The job sandbox: the narrow door through which a job reaches the local model runtime. A job is
// a model tag and a prompt; the sandbox decides whether that pair may run under the node's
// limits, refuses hosts other than the local one, and performs the one inference request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "tf/result.hpp"

namespace tf::http {
class Client;
}  // namespace tf::http

namespace nightweave_core::sandbox::traits {

struct SandboxCaps {
  // The system temporary folder joined with "nightweave-scratch".
  std::filesystem::path scratch_root;
  // Host and port of the model runtime; the request URL is "http://" + this + "/api/generate".
  std::string ollama_addr = "127.0.0.1:11434";
  std::chrono::seconds timeout{240};
  std::uint32_t max_output_tokens = 4096;
  // The largest prompt, counted in words.
  std::uint32_t max_context_tokens = 8192;

  SandboxCaps();
};

struct SandboxError {
  enum class Kind {
    EgressBlocked,
    ResourceCapExceeded,
    Unavailable,
    CommandFailed,
    // The inference could not get the memory it needed: the node is short for now, the runtime has
    // not failed. Made without asking the heap for anything.
    OutOfMemory,
  };
  Kind kind;
  std::string detail;  // empty for EgressBlocked and OutOfMemory

  static SandboxError egress_blocked() { return {Kind::EgressBlocked, {}}; }
  static SandboxError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
  static SandboxError resource_cap_exceeded(std::string text) { return {Kind::ResourceCapExceeded, std::move(text)}; }
  static SandboxError out_of_memory() noexcept { return {Kind::OutOfMemory, {}}; }

  // "egress blocked", "resource cap exceeded: {}", "sandbox unavailable: {}", "command failed: {}",
  // "sandbox out of memory" (errors.cpp).
  std::string display() const;
  bool operator==(const SandboxError&) const = default;
};

// The model generated this text.
struct Completed {
  std::string text;
  bool operator==(const Completed&) const = default;
};
// A limit refused the job before anything was sent: "max_output_tokens" or "max_context_tokens".
struct CapExceeded {
  std::string limit;
  bool operator==(const CapExceeded&) const = default;
};
// The prompt carried the egress probe marker; nothing was sent.
struct EgressDenied {
  bool operator==(const EgressDenied&) const = default;
};

using InferenceOutcome = std::variant<Completed, CapExceeded, EgressDenied>;

// Shared between threads: every operation may be called from several jobs at once.
class JobSandbox {
 public:
  virtual ~JobSandbox() = default;

  // A fresh, private scratch folder under scratch_root.
  virtual tf::Result<std::filesystem::path, SandboxError> prepare_scratch() = 0;
  // Removes the folder and everything in it; failures (a missing folder too) are ignored.
  virtual void wipe_scratch(const std::filesystem::path& path) = 0;
  // Blocks until the inference has finished or failed. A raised cancel flag cuts the request to
  // the runtime off (within about a tenth of a second): the outcome is then "sandbox unavailable"
  // with the client's "request cancelled". The request goes over the job's client when one is
  // given (the agent makes one for each job, and its fact queries follow on the same connection),
  // else over a connection of its own. A connection that cannot be made for want of a descriptor is
  // ResourceCapExceeded: the node is short, the runtime has not failed. So is an inference that
  // cannot get memory (on its thread, or to start it): OutOfMemory. The worker's failure for any
  // other reason is "sandbox unavailable" with "inference thread panicked".
  virtual tf::Result<InferenceOutcome, SandboxError> run_inference(std::string_view model, std::string_view prompt,
                                                                   std::uint32_t max_tokens,
                                                                   const std::atomic<bool>* cancelled = nullptr,
                                                                   tf::http::Client* runtime_client = nullptr) = 0;
  virtual tf::Status<SandboxError> check_egress_allowed(std::string_view host) = 0;
};

}  // namespace nightweave_core::sandbox::traits
