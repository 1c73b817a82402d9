#pragma once
// The agent's HTTP transport with stand-in routes, for the transport's tests: a run route that
// echoes what it was given and holds its jobs at a gate, and the transport started with it on
// 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "nightweave_core/agent_server/http_transport.hpp"
#include "raw_client.hpp"
#include "tf/http.hpp"

namespace agent_transport_test {

using namespace std::chrono_literals;
using nightweave_core::agent_server::BindAddress;
using nightweave_core::agent_server::BodyReadError;
using nightweave_core::agent_server::HttpTransport;
using nightweave_core::agent_server::Reply;
using nightweave_core::agent_server::Routes;
using nightweave_core::agent_server::RunHead;
using nightweave_core::agent_server::RunJob;
using nightweave_core::agent_server::RunRoute;
using nightweave_core::agent_server::TransportFaults;
using nightweave_core::agent_server::TransportLimits;

// Where a job of the echo route waits: open at first; closed, jobs wait until it opens or their
// cancel flag is raised (looked at every 10 ms, as a runtime request's would be).
class JobGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when the gate opened, false when the job was cancelled first.
  bool pass(const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    cv_.notify_all();
    while (!open_) {
      if (cancelled.load()) return false;
      cv_.wait_for(lock, 10ms);
    }
    return true;
  }
  bool wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return arrivals_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrivals_ = 0;
};

// A run route that refuses anything but JSON before the body and the body "bad" after it, holds
// its jobs at a gate, and echoes what it was given: the body's length, or "too large", or the read
// error; the body "throw" is a job that throws once it has passed the gate, and the body "no memory"
// one that throws std::bad_alloc there. A job that passes the
// gate is booked; a cancelled one answers 503 and books nothing. The
// admission itself, on the transport's I/O thread, waits at a gate of its own. With heed_cancel
// off, a job waits at the gate until it opens whatever its cancel flag says, as a job slow to
// notice its cancel does. A fault set in next_fault is met once, by the next route step it names.
class EchoRoute : public RunRoute {
 public:
  enum class Fault {
    none,
    health_short_of_memory,  // the health routes throw std::bad_alloc
    head_short_of_memory,    // the check of a run head throws std::bad_alloc
    admit_short_of_memory,   // the admission throws std::bad_alloc
    admit_breaks,            // the admission throws another failure
  };
  mutable std::atomic<Fault> next_fault{Fault::none};
  // Throws what next_fault calls for when that is `at`, which is then used up.
  void meet(Fault at) const {
    Fault expected = at;
    if (!next_fault.compare_exchange_strong(expected, Fault::none)) return;
    if (at == Fault::admit_breaks) throw std::runtime_error("the admission broke");
    throw std::bad_alloc();
  }

  JobGate gate;
  JobGate admit_gate;
  std::atomic<bool> heed_cancel{true};
  std::atomic<int> runs{0};
  std::atomic<int> booked{0};
  std::atomic<int> cancelled{0};

  std::optional<Reply> before_body(const RunHead& head) const override {
    meet(Fault::head_short_of_memory);
    if (head.content_type != "application/json") return Reply::text(415, "not json");
    return std::nullopt;
  }
  tf::Result<RunJob, Reply> admit(const RunHead&, tf::Result<std::string, BodyReadError> body) override {
    const std::atomic<bool> never_cancelled{false};
    admit_gate.pass(never_cancelled);
    meet(Fault::admit_short_of_memory);
    meet(Fault::admit_breaks);
    if (!body) {
      return tf::err(Reply::text(body.error().too_large ? 413 : 400, body.error().too_large ? "too large" : "broken"));
    }
    if (*body == "bad") return tf::err(Reply::text(422, "no job"));
    return RunJob([this, length = body->size(), throws = *body == "throw",
                   short_of_memory = *body == "no memory"](const std::atomic<bool>& cancel) {
      runs += 1;
      if (!gate.pass(heed_cancel.load() ? cancel : never_cancelled_)) {
        cancelled += 1;
        return Reply::json(503, R"({"detail":"node killed"})");
      }
      if (throws) throw std::runtime_error("the job broke");
      if (short_of_memory) throw std::bad_alloc();
      booked += 1;
      return Reply::json(200, "{\"length\":" + std::to_string(length) + "}");
    });
  }

 private:
  const std::atomic<bool> never_cancelled_{false};
};

struct Fixture {
  std::shared_ptr<EchoRoute> route = std::make_shared<EchoRoute>();
  std::shared_ptr<HttpTransport> transport;
  // How often the transport has said that serving ended by a failure.
  std::shared_ptr<std::atomic<int>> serving_ended = std::make_shared<std::atomic<int>>(0);

  explicit Fixture(TransportLimits limits = {}, nightweave_core::ThreadStarter start_thread = {},
                   TransportFaults faults = {}) {
    Routes routes;
    routes.health = [r = route] {
      r->meet(EchoRoute::Fault::health_short_of_memory);
      return Reply::json(200, R"({"status":"ok"})");
    };
    routes.v1_health = [r = route] {
      r->meet(EchoRoute::Fault::health_short_of_memory);
      return Reply::json(200, R"({"v1":true})");
    };
    routes.run = route;
    routes.serving_ended = [ended = serving_ended] { *ended += 1; };
    auto started =
        HttpTransport::start(BindAddress::loopback, 0, routes, limits, std::move(start_thread), std::move(faults));
    EXPECT_TRUE(started.ok());
    transport = std::move(started.value());
  }
  ~Fixture() {
    route->admit_gate.open();
    route->gate.open();
    if (transport) transport->stop();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(transport->port()) + std::string(path);
  }
};

inline tf::Result<tf::http::Response, tf::http::Error> call(const std::string& method, const std::string& url,
                                                            std::string body = {},
                                                            std::string content_type = "application/json") {
  tf::http::Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.push_back({"content-type", content_type});
  r.headers.push_back({"expect", ""});
  r.timeout = 30s;
  r.max_body_bytes = 1 << 20;
  return tf::http::send(r);
}

}  // namespace agent_transport_test
