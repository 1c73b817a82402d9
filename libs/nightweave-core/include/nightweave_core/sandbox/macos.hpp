#pragma once
// The sandbox over the local model runtime's HTTP interface on the loopback interface. Each
// inference that passes the checks runs on an operating-system thread of its own.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nightweave_core/sandbox/traits.hpp"
#include "tf/http.hpp"

namespace nightweave_core::sandbox::macos {

using traits::InferenceOutcome;
using traits::SandboxCaps;
using traits::SandboxError;

// The most bytes of a model-runtime reply that are read; a longer reply is a failure.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
// The prompt marker of the egress probe.
inline constexpr std::string_view kEgressProbeMarker = "EGRESS_PROBE";

// Fault points for tests; none is set in the agent.
struct SandboxFaults {
  // On the inference worker's thread, before the request is sent: a failure of the worker.
  std::function<void()> inference;
  // On the inference worker's thread, in place of the request's exchange: the failure it ends with
  // (nothing is sent), or nothing to send the request.
  std::function<std::optional<tf::http::Error>(const tf::http::Request&)> exchange{};
};

class MacosOllamaSandbox final : public traits::JobSandbox {
 public:
  explicit MacosOllamaSandbox(SandboxCaps caps, SandboxFaults faults = {});

  const SandboxCaps& caps() const { return caps_; }
  // Every refused egress attempt, in order; never shrinks.
  std::vector<std::string> egress_attempts() const;

  tf::Result<std::filesystem::path, SandboxError> prepare_scratch() override;
  void wipe_scratch(const std::filesystem::path& path) override;
  tf::Result<InferenceOutcome, SandboxError> run_inference(std::string_view model, std::string_view prompt,
                                                           std::uint32_t max_tokens,
                                                           const std::atomic<bool>* cancelled = nullptr,
                                                           tf::http::Client* runtime_client = nullptr) override;
  tf::Status<SandboxError> check_egress_allowed(std::string_view host) override;

 private:
  void record_egress(std::string attempt);
  // run_inference without its guard against a shortage of memory.
  tf::Result<InferenceOutcome, SandboxError> run_inference_unguarded(std::string_view model, std::string_view prompt,
                                                                     std::uint32_t max_tokens,
                                                                     const std::atomic<bool>* cancelled,
                                                                     tf::http::Client* runtime_client);

  const SandboxCaps caps_;
  const SandboxFaults faults_;
  mutable std::mutex egress_mutex_;
  std::vector<std::string> egress_attempts_;
};

// The host part of a host text: an optional scheme and user part dropped, the port and any path
// cut off ("http://u@127.0.0.1:80/x" -> "127.0.0.1", "[::1]:80" -> "::1").
std::string_view host_of(std::string_view host_text);

}  // namespace nightweave_core::sandbox::macos
