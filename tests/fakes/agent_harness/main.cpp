// Starts the agent server with node keys read from a file (the key store's text form), the given
// model runtime and scheduler, and serves until SIGTERM or SIGINT. The first line on standard
// output is "port=N box_public=B64 sign_public=B64". SIGUSR1 does what stopping the node worker
// does to a running agent: the backend flag goes off and the kill signal is sent.
// --fact-limits-ms SHOW,TAGS,VERSION sets the limits of the runtime's fact queries after each
// inference (by default 5000,3000,3000).
// --refuse-bodies-over BYTES refuses every run body longer than BYTES as one whose storage cannot
// be had (a memory shortage, through the transport's fault point).
// --short-of-memory-every N (tf_agent_harness_short only, which links the allocation faults of
// tf/testing/alloc_faults.hpp): SIGUSR2 makes every Nth allocation of the process fail, until the
// next SIGUSR2, and so on. Each toggle is said on standard error once it has taken effect:
// "tf_agent_harness: the process is short of memory" or "... has its memory back".
// --http-client-short-at N (tf_agent_harness_short only; instead of the above): SIGUSR2 makes
// libcurl's allocations fail (the HTTP client's own shortage; every other allocation succeeds),
// until the next SIGUSR2, and so on. Only a thread that first asks libcurl for memory while the
// shortage is on is short (the inference worker each job starts; a thread that asked before, such
// as a job pool's thread that has run a job, is spared), and only one of its allocations fails,
// counted from its first: the m-th, where m is 1, 2, ... N, then 1 again, for such threads in the
// order they first ask, so that the shortage falls at every place of an exchange in turn. Each
// toggle is said on standard error once it has taken effect: "tf_agent_harness: the HTTP client is
// short of memory" or "... has its memory back".
// --read-timeouts-ms HEAD,BODY sets how long the agent waits for a request's whole head and for a
// run body (by default 30000,10000), for tests whose streams crawl in on purpose.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/bind_error.hpp"
#include "nightweave_core/agent_server/server.hpp"
#include "nightweave_core/crypto/sealing.hpp"
#include "nightweave_core/keystore/stored_keys.hpp"
#include "tf/encoding.hpp"
#ifdef TF_AGENT_HARNESS_SHORT
#include <atomic>
#include <exception>

#include "tf/http.hpp"
#include "tf/testing/alloc_faults.hpp"
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TF_HARNESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TF_HARNESS_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#define TF_HARNESS_STACK_ON_TERMINATE 1
#endif
#endif

namespace {

namespace as = nightweave_core::agent_server;
namespace crypto = nightweave_core::crypto;

#ifdef TF_AGENT_HARNESS_SHORT
// --http-client-short-at: libcurl's allocations while the shortage is on.
std::uint64_t http_client_short_at = 0;
std::atomic<bool> http_client_short{false};
std::atomic<std::uint64_t> http_client_threads{0};  // threads short so far, in the order they asked
constinit thread_local bool asked_while_not_short = false;
constinit thread_local std::uint64_t asked_here = 0;  // while short
constinit thread_local std::uint64_t failing_here = 0;

bool http_client_allocation_fails() noexcept {
  if (!http_client_short.load(std::memory_order_acquire)) {
    asked_while_not_short = true;
    return false;
  }
  if (asked_while_not_short) return false;
  if (asked_here == 0) {
    failing_here = 1 + http_client_threads.fetch_add(1, std::memory_order_relaxed) % http_client_short_at;
  }
  return ++asked_here == failing_here;
}
#endif

// Writes a line said from the signal thread: one write of a fixed text, nothing allocated (the
// shortage reaches that thread too).
template <std::size_t N>
void say(const char (&line)[N]) {
  const char* at = line;
  std::size_t left = N - 1;
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

// "HEAD,BODY" in milliseconds.
std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> read_timeouts_from(
    const std::string& text) {
  char* end = nullptr;
  const unsigned long head = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != ',') return std::nullopt;
  const char* body_at = end + 1;
  const unsigned long body = std::strtoul(body_at, &end, 10);
  if (end == body_at || *end != '\0' || head == 0 || body == 0) return std::nullopt;
  return std::pair{std::chrono::milliseconds(head), std::chrono::milliseconds(body)};
}

int usage() {
  std::cerr << "usage: tf_agent_harness --keys FILE --runtime URL --scheduler URL --port N [--node-id ID] "
               "[--fact-limits-ms SHOW,TAGS,VERSION] [--refuse-bodies-over BYTES] [--read-timeouts-ms HEAD,BODY]"
#ifdef TF_AGENT_HARNESS_SHORT
               " [--short-of-memory-every N | --http-client-short-at N]"
#endif
               "\n";
  return 2;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "SHOW,TAGS,VERSION" in milliseconds.
std::optional<nightweave_core::agent::RuntimeFactLimits> fact_limits_from(const std::string& text) {
  std::vector<std::chrono::milliseconds> values;
  std::size_t at = 0;
  while (values.size() < 3) {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(text.c_str() + at, &end, 10);
    if (end == text.c_str() + at) return std::nullopt;
    values.emplace_back(ms);
    at = static_cast<std::size_t>(end - text.c_str());
    if (values.size() < 3) {
      if (at >= text.size() || text[at] != ',') return std::nullopt;
      ++at;
    }
  }
  if (at != text.size()) return std::nullopt;
  return nightweave_core::agent::RuntimeFactLimits{values[0], values[1], values[2]};
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 != 1) return usage();
  for (const char* required : {"--keys", "--runtime", "--scheduler", "--port"}) {
    if (!args.count(required)) return usage();
  }
  for (const auto& [name, value] : args) {
    if (name != "--keys" && name != "--runtime" && name != "--scheduler" && name != "--port" && name != "--node-id" &&
        name != "--fact-limits-ms" && name != "--refuse-bodies-over" && name != "--read-timeouts-ms") {
#ifdef TF_AGENT_HARNESS_SHORT
      if (name == "--short-of-memory-every" || name == "--http-client-short-at") continue;
#endif
      return usage();
    }
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(args["--port"].c_str(), &end, 10);
  if (end == args["--port"].c_str() || *end != '\0' || port > 65535) return usage();

  nightweave_core::agent::RuntimeFactLimits fact_limits;
  if (args.count("--fact-limits-ms")) {
    auto limits = fact_limits_from(args["--fact-limits-ms"]);
    if (!limits) return usage();
    fact_limits = *limits;
  }

  as::TransportLimits limits;
  if (args.count("--read-timeouts-ms")) {
    const auto timeouts = read_timeouts_from(args["--read-timeouts-ms"]);
    if (!timeouts) return usage();
    limits.request_timeout = timeouts->first;
    limits.body_timeout = timeouts->second;
  }

  as::TransportFaults faults;
  if (args.count("--refuse-bodies-over")) {
    const std::string& value = args["--refuse-bodies-over"];
    const unsigned long long limit = std::strtoull(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0') return usage();
    faults.body_storage = [limit](std::size_t bytes) {
      if (bytes > limit) throw std::bad_alloc();
    };
  }

  std::uint64_t short_every = 0;  // 0: no shortage on SIGUSR2
#ifdef TF_AGENT_HARNESS_SHORT
  bool http_client_only = false;  // the shortage is the HTTP client's alone
#endif
#ifdef TF_HARNESS_STACK_ON_TERMINATE
  // What ends the process while it is short of memory is said with where it happened.
  std::set_terminate([] {
    __sanitizer_print_stack_trace();
    std::abort();
  });
#endif
#ifdef TF_AGENT_HARNESS_SHORT
  if (args.count("--short-of-memory-every")) {
    const std::string& value = args["--short-of-memory-every"];
    short_every = std::strtoull(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0' || short_every == 0) return usage();
  }
  if (args.count("--http-client-short-at")) {
    if (short_every != 0) return usage();
    const std::string& value = args["--http-client-short-at"];
    short_every = std::strtoull(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0' || short_every == 0) return usage();
    http_client_only = true;
    http_client_short_at = short_every;  // before any thread starts
    tf::http::initialize();
    tf::http::set_allocation_fault_for_tests(http_client_allocation_fails);
  }
#endif

  const auto text = read_file(args["--keys"]);
  const auto keys = text ? nightweave_core::keystore::read_stored_keys_json(*text) : std::nullopt;
  if (!keys || keys->box_private.size() != crypto::key_size || keys->sign_private.size() != crypto::key_size) {
    std::cerr << "tf_agent_harness: the keys file holds no node keys\n";
    return 1;
  }
  auto signing_key = crypto::SigningKey::from_seed(keys->sign_private);
  auto box_public = crypto::box_public_key(keys->box_private);
  if (!signing_key || !box_public) {
    std::cerr << "tf_agent_harness: the keys file holds no node keys\n";
    return 1;
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  if (short_every != 0) sigaddset(&stop_signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string node_id = args.count("--node-id") ? args["--node-id"] : "pending";
  auto backend_ok = as::default_backend_ok();
  auto kill_notify = as::default_kill_notify();
  const auto identity = as::self_device_trust_entry(node_id);
  const std::string sign_public = tf::base64_encode(signing_key->public_key());
  nightweave_core::agent::AgentConfig config{
      .node_id = node_id,
      .box_secret = crypto::SecretBytes(keys->box_private),
      .ollama_url = args["--runtime"],
      .trust_class = identity.trust_class,
      .owner_id = identity.owner_id,
      .customer_id = identity.customer_id,
      .trust_domain = identity.trust_domain,
      .scheduler_url = args["--scheduler"],
      .backend_ok = backend_ok,
      .kill_notify = kill_notify,
      .signing_key = std::move(*signing_key),
      .heartbeat_interval_secs = 1.0,
      .fact_limits = fact_limits,
  };
  auto started = as::start_agent_server(std::move(config), std::make_shared<nightweave_core::agent::NodeRuntime>(), {},
                                        static_cast<std::uint16_t>(port), limits, std::move(faults));
  if (!started) {
    std::cerr << "tf_agent_harness: " << as::agent_bind_error_text(started.error()) << "\n";
    return 1;
  }
  std::cout << "port=" << started->port << " box_public=" << tf::base64_encode(*box_public)
            << " sign_public=" << sign_public << std::endl;

  bool short_of_memory = false;
  for (;;) {
    int received = 0;
    if (sigwait(&stop_signals, &received) != 0) continue;
    if (received == SIGUSR2) {
      // Nothing here allocates: the shortage reaches this thread too.
      short_of_memory = !short_of_memory;
#ifdef TF_AGENT_HARNESS_SHORT
      if (http_client_only) {
        http_client_short.store(short_of_memory, std::memory_order_release);
        if (short_of_memory) {
          say("tf_agent_harness: the HTTP client is short of memory\n");
        } else {
          say("tf_agent_harness: the HTTP client has its memory back\n");
        }
      } else if (short_of_memory) {
        tf::testing::alloc_faults::fail_every_nth(short_every, tf::testing::alloc_faults::Scope::every_thread);
        say("tf_agent_harness: the process is short of memory\n");
      } else {
        tf::testing::alloc_faults::stop();
        say("tf_agent_harness: the process has its memory back\n");
      }
#endif
      continue;
    }
    if (received != SIGUSR1) break;
    backend_ok->set(false);
    kill_notify->notify_waiters();
  }
#ifdef TF_AGENT_HARNESS_SHORT
  tf::testing::alloc_faults::stop();
#endif
  started->serve_task->stop();
  return 0;
}
