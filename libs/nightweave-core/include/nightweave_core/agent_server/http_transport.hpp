#pragma once
// The agent's HTTP transport: one I/O thread accepts connections and reads requests under fixed
// limits, answers the health routes itself, and hands each run request to a blocking pool, so a
// job never holds up accepting, reading or the health replies.
//
// Limits: the request head is capped (431 above it); a request must arrive whole within the
// request timeout, counted from the first byte awaited (the connection is closed otherwise); a
// run body is read up to the body limit; at most max_jobs_in_flight run requests are admitted at
// once, and one more is answered 503 {"detail":"node busy"} before its body is read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "tf/result.hpp"

namespace nightweave_core::agent_server {

struct TransportLimits {
  std::size_t max_jobs_in_flight = 8;
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty with an empty body
  std::string body;

  static Reply json(unsigned status, std::string body) { return {status, "application/json", std::move(body)}; }
  static Reply text(unsigned status, std::string body) {
    return {status, "text/plain; charset=utf-8", std::move(body)};
  }
};

// What the run route sees of the request head.
struct RunHead {
  std::optional<std::string> content_type;  // the first content-type header, as sent
};

// The run body, or why it could not be read.
struct BodyReadError {
  bool too_large = false;  // longer than the body limit
  std::string message;     // the transport's text for any other failure
};

class RunRoute {
 public:
  virtual ~RunRoute() = default;
  // On the I/O thread, before the body is read: an answer that makes reading it pointless (the
  // content-type refusal), or none. Must not block.
  virtual std::optional<Reply> before_body(const RunHead& head) const = 0;
  // On the blocking pool: the whole request, answered.
  virtual Reply run(const RunHead& head, tf::Result<std::string, BodyReadError> body) = 0;
};

struct Routes {
  std::function<Reply()> health;     // GET /health, on the I/O thread
  std::function<Reply()> v1_health;  // GET /v1/health, on the I/O thread
  std::shared_ptr<RunRoute> run;     // POST /v1/run
};

enum class BindAddress { loopback, any };

// The serve task. It runs until stop(), or until the process ends: releasing the last handle
// does not stop it.
class HttpTransport {
 public:
  // Binds the address at the port (0: an ephemeral port) and starts serving.
  static tf::Result<std::shared_ptr<HttpTransport>, std::error_code> start(BindAddress address, std::uint16_t port,
                                                                          Routes routes, TransportLimits limits = {});
  virtual ~HttpTransport() = default;

  virtual std::uint16_t port() const = 0;
  // Run requests admitted and not yet answered.
  virtual std::size_t jobs_in_flight() const = 0;
  // Stops accepting, closes every connection, waits for running jobs and the threads. Never
  // call it from a route.
  virtual void stop() = 0;
};

}  // namespace nightweave_core::agent_server
