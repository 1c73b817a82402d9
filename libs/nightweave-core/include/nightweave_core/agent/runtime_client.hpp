#pragma once
// What the job executor asks of the local model runtime itself: the inference without a sandbox
// (with its retries), and the facts about a model that go into the receipt's model identity.
//
// A job's exchanges with the runtime (its inference, then the fact queries of its receipt) go over
// one client of the job's own, whose connection is made for the job and closed with it. Why no
// reply the runtime writes, whenever it writes it, reaches a job that did not ask for it:
//
// - The runtime writes a reply on the connection whose request it answers (its answer, or a stray
//   second copy of an answer written there before). A connection made for a job carries that job's
//   requests only, so every reply on it answers one of them; a job's output can come only from its
//   own inference. A runtime that writes one request's answer on another request's connection is
//   answering wrongly, which no client can tell on any connection.
// - The inference goes first on the job's client, so its answer is the first reply on a new
//   connection: the answer to that very request. A retried attempt goes on a new connection too,
//   for a failed exchange or a reply that is no generate answer drops the one it used.
// - HTTP/1.1 answers in order on a connection, so a stray copy of one of the job's own replies puts
//   every later exchange of the job one reply behind. Every reply is checked for the shape its
//   request expects, and the shapes tell each kind from the one asked just before it: generate, an
//   object with a "response" text; show, an object without "response" and without "version"; tags,
//   an object whose only member is the array "models"; version, an object with a "version" text
//   and without "response". A job asks, in this order: generate, show, tags (only while the digest
//   is unknown), version. A reply that does not fit its kind, or bytes found waiting on the
//   connection after the last query, drop the connection and refuse the job (RuntimeOutOfStep,
//   "model runtime out of step"), so the receipt never carries a fact read one reply behind.
// - A fact query that fails (no answer within its limit, a broken exchange, a body over the cap or
//   not JSON) or that the runtime refuses leaves its fact empty, and the job is answered. A failed
//   exchange takes its connection with it: a later query goes over a new one, whose first reply is
//   its own, so a late answer to the failed query reaches nobody. The same holds for a query that
//   finds its connection closed by the runtime, or bytes waiting on it.
// - Every exchange of the job (the generate and its retry pauses, each fact query) is cut off by
//   the job's cancel flag within about a tenth of a second, and nothing is asked after it.
// - Why not keep connections from job to job: a look at a kept connection sees only the bytes that
//   have arrived, and no shape check can see a run of stray replies that repeats, in order, the
//   kinds of a whole job's exchanges and arrives while the next job's inference runs; that job would
//   answer with the earlier job's output, and every later job on the connection with the one before
//   it. The cost of a connection per job is one loopback connect (and one set of client handles)
//   per job, next to an inference that takes far longer.
// - A job's client lives as long as the job's run on the blocking pool and is used by one thread at
//   a time (the sandbox's inference thread is joined before the fact queries start); a cancelled
//   job's request is cut off and its connection closed with the client.
//
// Without a job's client each request (or the group of fact queries) goes over a connection of its
// own, and a fact reply that does not fit its kind adds nothing instead of refusing the job.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nightweave_core/agent/agent_config.hpp"
#include "tf/json.hpp"
#include "tf/result.hpp"

namespace tf::http {
class Client;
}  // namespace tf::http

namespace nightweave_core::agent {

// The most bytes of a model-runtime reply that are read; a longer reply counts as a failure.
inline constexpr std::size_t kMaxRuntimeReplyBytes = std::size_t{16} << 20;

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Waits for the pause, or less when the cancel flag is raised meanwhile (it is looked at every
// 50 ms). True when the whole pause passed, false when the flag cut it short (or was raised).
bool pause_unless_cancelled(std::chrono::milliseconds pause, const std::atomic<bool>* cancelled);

// POST {base}/api/generate with the body, up to three attempts with waits of 0, 2 and 5 seconds
// before them and a 240-second limit each. A failed send or a status of 500 or more is recorded
// and retried; another status outside 200..299 ends at once with "ollama status N"; a 2xx body
// that is not JSON ends at once with the reader's text. After three failures: the last recorded
// text. The sleeper waits between attempts (tests pass one that records the waits); without one the
// wait is pause_unless_cancelled. A raised cancel flag cuts the request or the wait off and ends
// the attempts.
// The attempts go over the job's client when one is given, else each over a connection of its own.
// On the job's client a reply that does not fit a generate answer (another status, not JSON, or no
// "response" text) drops the connection; a 2xx answer without "response" then ends the attempts
// with "missing response field".
tf::Result<tf::json::Value, std::string> generate_direct(std::string_view base_url, const tf::json::Value& body,
                                                         const Sleeper& sleep,
                                                         const std::atomic<bool>* cancelled = nullptr,
                                                         tf::http::Client* client = nullptr);

// The text a caller sees for RuntimeOutOfStep.
inline constexpr std::string_view kRuntimeOutOfStepText = "model runtime out of step";

// The three facts about a model, each absent when the runtime did not tell it.
struct RuntimeFacts {
  std::optional<std::string> digest;
  std::optional<std::string> version;
  std::optional<std::string> quantization_level;

  bool empty() const { return !digest && !version && !quantization_level; }
  bool operator==(const RuntimeFacts&) const = default;
};

// "/api/show", "/api/tags" only while the digest is unknown, then "/api/version", each within its
// limit, on a client of their own and cut off by the cancel flag (nothing is asked after it). A
// query that fails, answers outside 200..299, answers something that is not JSON or not of its
// kind's shape adds nothing. Never fails.
RuntimeFacts query_runtime_facts(std::string_view base_url, std::string_view model,
                                 const std::atomic<bool>* cancelled = nullptr, const RuntimeFactLimits& limits = {});

// The same queries on the job's client, right after its inference, checked as described above: a
// failed query leaves its fact empty and drops the connection; a reply that does not fit its kind
// (a refusal outside 200..299 fits any kind unless it is a generate answer), or bytes waiting on
// the connection after the last query, drop the connection and give kRuntimeOutOfStepText. A
// raised cancel flag ends the queries with what was gathered; the caller looks at the flag.
tf::Result<RuntimeFacts, std::string> fenced_runtime_facts(std::string_view base_url, std::string_view model,
                                                           tf::http::Client& client,
                                                           const std::atomic<bool>* cancelled = nullptr,
                                                           const RuntimeFactLimits& limits = {});

}  // namespace nightweave_core::agent
