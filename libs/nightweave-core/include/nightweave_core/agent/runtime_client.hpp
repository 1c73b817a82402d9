#pragma once
// What the job executor asks of the local model runtime itself: the inference without a sandbox
// (with its retries), and the facts about a model that go into the receipt's model identity.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tf/json.hpp"
#include "tf/result.hpp"

namespace tf::http {
class Client;
}  // namespace tf::http

namespace nightweave_core::agent {

// The most bytes of a model-runtime reply that are read; a longer reply counts as a failure.
inline constexpr std::size_t kMaxRuntimeReplyBytes = std::size_t{16} << 20;

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// POST {base}/api/generate with the body, up to three attempts with waits of 0, 2 and 5 seconds
// before them and a 240-second limit each. A failed send or a status of 500 or more is recorded
// and retried; another status outside 200..299 ends at once with "ollama status N"; a 2xx body
// that is not JSON ends at once with the reader's text. After three failures: the last recorded
// text. The sleeper waits between attempts (tests pass one that records the waits). A raised
// cancel flag cuts the request off and ends the attempts with the client's "request cancelled".
// The attempts go over the kept client when one is given, else each over a connection of its own.
tf::Result<tf::json::Value, std::string> generate_direct(std::string_view base_url, const tf::json::Value& body,
                                                         const Sleeper& sleep,
                                                         const std::atomic<bool>* cancelled = nullptr,
                                                         tf::http::Client* client = nullptr);

// The three facts about a model, each absent when the runtime did not tell it.
struct RuntimeFacts {
  std::optional<std::string> digest;
  std::optional<std::string> version;
  std::optional<std::string> quantization_level;

  bool empty() const { return !digest && !version && !quantization_level; }
  bool operator==(const RuntimeFacts&) const = default;
};

// "/api/version" (3 s), "/api/show" (5 s), then "/api/tags" (3 s) only while the digest is
// unknown. A query that fails, answers outside 200..299 or answers something that is not JSON
// adds nothing. Never fails. The queries share the kept client when one is given, else a client
// of their own.
RuntimeFacts query_runtime_facts(std::string_view base_url, std::string_view model, tf::http::Client* client = nullptr);

}  // namespace nightweave_core::agent
