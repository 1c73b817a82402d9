// The agent's connections to the model runtime against a runtime that writes bytes nobody asked
// for: a second reply some time after an answer, bytes after a reply's end, an answer on another
// idle connection, or a whole job's replies again while the next job's inference runs. Callers each
// get their own answer, or a clean refusal, and never another caller's text; a runtime that
// behaves answers every job, over one connection per job.
//
// The runtime here is a raw-socket stand-in, so that it can misbehave. Its later stray replies are
// written when the test asks, once the previous caller has its answer: the next job then starts
// with the bytes already waiting, as they would 100 ms after the answer. Or they follow a seeded
// schedule: after about 1 in 50 answers of any kind, a second copy of it is written on the same
// connection at a later point of that connection's traffic (right after the answer, or just
// before or after the answer to one of the next few requests). That places a reply that was on its
// way when the agent looked, as one written 20 to 300 ms later would be, without waiting.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "raw_client.hpp"
#include "tf/json.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/unique_fd.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

using namespace agent_test;
using agent_transport_test::send_all;
using namespace tf_fakes::job_client;

enum class Misbehaviour {
  none,
  stray_reply_later,     // the answer again, written on its connection when the test asks
  bytes_after_reply,     // the answer twice in one write
  answer_on_other_idle,  // the answer written on every other idle connection; the asking one closed
  scheduled_strays,      // after about 1 in 50 answers of any kind, a copy of it later (see above)
  replays_job,           // when a connection that served a job gets the next generate request: a copy
                         // of that job's replies, then the new answer held until the test asks
  two_per_connection,    // well-behaved, but closes each connection after its second answer
};

// The fact queries' answers, shaped as a real runtime's: show without a digest, so that tags is
// asked too, and every job makes four exchanges.
const std::string kShowBody = R"({"modelfile":"FROM llama3.2","details":{"quantization_level":"Q4_0"}})";
const std::string kTagsBody = R"({"models":[{"name":"llama3.2:latest","digest":"sha256:raw"}]})";
const std::string kVersionBody = R"({"version":"0.0.0-raw"})";

std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A model runtime on 127.0.0.1 that answers "/api/generate" with the prompt as the response,
// "/api/show", "/api/tags" and "/api/version" as above and every other path with 404, one thread
// per connection, keeping connections alive.
class RawRuntime {
 public:
  RawRuntime() : listener_(tf::testing::listen_loopback(0, 64)) {
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawRuntime() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& c : connections_) {
        if (c->open) ::shutdown(c->fd.get(), SHUT_RDWR);
      }
      held_cv_.notify_all();
    }
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    acceptor_.join();
    for (auto& t : readers_) t.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  RawRuntime(const RawRuntime&) = delete;
  RawRuntime& operator=(const RawRuntime&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

  void misbehave(Misbehaviour m) {
    std::lock_guard lock(mutex_);
    misbehaviour_ = m;
  }
  // The next `count` generate requests are each held until all of them have arrived.
  void hold_generates_until(std::size_t count) {
    std::lock_guard lock(mutex_);
    hold_until_ = count;
    held_ = 0;
  }
  // Writes the stray replies due and returns once the agent has them; lets held answers go.
  std::size_t write_strays() {
    std::lock_guard lock(mutex_);
    ++released_;
    held_cv_.notify_all();
    std::size_t written = 0;
    for (auto& c : connections_) {
      if (c->open && !c->stray.empty() && tf::testing::send_delivered(c->fd.get(), c->stray)) ++written;
      c->stray.clear();
    }
    return written;
  }
  std::size_t connections_accepted() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // Scheduled strays (Misbehaviour::scheduled_strays) drawn from this seed.
  void seed_strays(std::uint32_t seed) {
    std::lock_guard lock(mutex_);
    random_.seed(seed);
  }
  std::size_t strays_written() const {
    std::lock_guard lock(mutex_);
    return strays_written_;
  }

 private:
  struct Connection {
    tf::UniqueFd fd;
    bool open = true;
    bool busy = false;         // a request is being answered
    std::string stray;         // written by write_strays()
    std::size_t requests = 0;  // read so far
    struct Due {
      std::size_t request;  // written while answering this request (by its count)
      bool before;          // before its answer, else after it
      std::string bytes;
    };
    std::vector<Due> due;                   // scheduled strays not yet written
    std::vector<std::string> replies;       // answers written since the last generate request
    std::vector<std::string> previous_job;  // those of the job before
  };

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener_.fd.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      tf::UniqueFd fd(::accept(listener_.fd.get(), nullptr, nullptr));
      if (!fd.valid()) continue;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      auto c = std::make_shared<Connection>();
      c->fd = std::move(fd);
      connections_.push_back(c);
      readers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Closes the connection for good (under the lock).
  static void close_locked(Connection& c) {
    if (!c.open) return;
    c.open = false;
    ::shutdown(c.fd.get(), SHUT_RDWR);
  }

  // Whether the connection is open, idle and not closed by the client (under the lock).
  static bool idle_locked(const Connection& c) {
    if (!c.open || c.busy) return false;
    char byte = 0;
    return ::recv(c.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  void serve(const std::shared_ptr<Connection>& c) {
    std::string buffer;
    char chunk[4096];
    auto fill = [&] {
      const ssize_t n = ::recv(c->fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      std::size_t head_end = 0;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return end(c);
      }
      std::string head = buffer.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::size_t length = 0;
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      while (buffer.size() < head_end + 4 + length) {
        if (!fill()) return end(c);
      }
      const std::string target =
          head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
      const std::string body = buffer.substr(head_end + 4, length);
      buffer.erase(0, head_end + 4 + length);
      {
        std::lock_guard lock(mutex_);
        c->busy = true;
        ++c->requests;
        if (target == "/api/generate") c->previous_job = std::exchange(c->replies, {});
      }
      if (target == "/api/generate") {
        answer_generate(c, body);
      } else {
        const std::string reply = target == "/api/show"      ? http_reply(200, kShowBody)
                                  : target == "/api/tags"    ? http_reply(200, kTagsBody)
                                  : target == "/api/version" ? http_reply(200, kVersionBody)
                                                             : http_reply(404, "{}");
        std::lock_guard lock(mutex_);
        if (c->open) answer_locked(*c, reply);
      }
      std::lock_guard lock(mutex_);
      c->busy = false;
      if (misbehaviour_ == Misbehaviour::two_per_connection && c->requests >= 2) close_locked(*c);
      if (!c->open) return;
    }
  }

  void answer_generate(const std::shared_ptr<Connection>& c, const std::string& request_body) {
    const auto request = tf::json::parse(request_body);
    const std::string prompt =
        request && request->is_object() && request->contains("prompt") ? (*request)["prompt"].get<std::string>() : "";
    const std::string reply =
        http_reply(200, tf::json::to_text(tf::json::Value{
                            {"model", "llama3.2"}, {"response", prompt}, {"done", true}, {"eval_count", 1}}));
    std::unique_lock lock(mutex_);
    if (held_ < hold_until_) {
      ++held_;
      held_cv_.notify_all();
      held_cv_.wait(lock, [&] { return held_ >= hold_until_ || stopping_; });
    }
    if (!c->open) return;
    switch (misbehaviour_) {
      case Misbehaviour::none:
      case Misbehaviour::two_per_connection:
      case Misbehaviour::scheduled_strays: answer_locked(*c, reply); break;
      case Misbehaviour::replays_job: {
        if (!c->previous_job.empty()) {
          // As a runtime would whose inference is slow: the copies are there long before the answer.
          for (const auto& copy : c->previous_job) send_all(c->fd.get(), copy);
          strays_written_ += c->previous_job.size();
          const std::size_t release = released_;
          held_cv_.wait(lock, [&] { return released_ != release || stopping_; });
        }
        if (c->open) answer_locked(*c, reply);
        break;
      }
      case Misbehaviour::stray_reply_later:
        send_all(c->fd.get(), reply);
        c->stray = reply;
        break;
      case Misbehaviour::bytes_after_reply: send_all(c->fd.get(), reply + reply); break;
      case Misbehaviour::answer_on_other_idle: {
        bool elsewhere = false;
        for (auto& other : connections_) {
          if (other != c && idle_locked(*other))
            elsewhere = tf::testing::send_delivered(other->fd.get(), reply) || elsewhere;
        }
        if (elsewhere) {
          close_locked(*c);
        } else {
          send_all(c->fd.get(), reply);
        }
        break;
      }
    }
  }

  // Writes the answer, with the scheduled strays due around it (under the lock).
  void answer_locked(Connection& c, const std::string& reply) {
    const auto write_due = [&](bool before) {
      for (auto it = c.due.begin(); it != c.due.end();) {
        if (it->request == c.requests && it->before == before) {
          send_all(c.fd.get(), it->bytes);
          ++strays_written_;
          it = c.due.erase(it);
        } else {
          ++it;
        }
      }
    };
    write_due(true);
    send_all(c.fd.get(), reply);
    c.replies.push_back(reply);
    if (misbehaviour_ == Misbehaviour::scheduled_strays && random_() % 50 == 0) {
      // Right after this answer, or before or after the answer to one of the next four requests.
      const std::size_t later = random_() % 5;
      c.due.push_back({c.requests + later, later > 0 && random_() % 2 == 0, reply});
    }
    write_due(false);
  }

  void end(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    close_locked(*c);
  }

  tf::testing::LoopbackSocket listener_;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable held_cv_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> readers_;
  Misbehaviour misbehaviour_ = Misbehaviour::none;
  std::size_t hold_until_ = 0;
  std::size_t held_ = 0;
  std::mt19937 random_{50};
  std::size_t strays_written_ = 0;
  std::size_t released_ = 0;  // raised by write_strays()
  bool stopping_ = false;
  std::thread acceptor_;
};

struct Tally {
  int own = 0;
  int refused = 0;
  std::vector<std::string> crossed;  // what a caller got that was not its own
};

TEST(AgentRuntimeConnections, CallersInARowGetTheirOwnAnswerOrARefusalNeverAnothers) {
  struct Case {
    std::string name;
    Misbehaviour misbehaviour;
    int least_own;         // of the 200 callers, at least this many get their own answer
    std::size_t most_new;  // connections the runtime accepted during the 200 jobs, at most
  };
  // Each job has a connection of its own: the stray bytes of one job's connection reach nobody.
  const std::vector<Case> cases = {
      {"a runtime that behaves", Misbehaviour::none, 200, 200},
      {"a stray reply after the answer", Misbehaviour::stray_reply_later, 200, 200},
      // Found at the look after the job's generate exchange (its connection dropped, so its fact
      // queries take a second one) or read by its next exchange as a reply of the wrong kind: the
      // job is refused.
      {"bytes after the reply's end", Misbehaviour::bytes_after_reply, 0, 400},
      {"answers on another idle connection", Misbehaviour::answer_on_other_idle, 198, 200},
      // Every reply fits its kind here: only a connection that carried nothing before the job
      // keeps the earlier job's output from the next caller.
      {"a whole job's replies again while the next one runs", Misbehaviour::replays_job, 200, 200},
      // A limit of requests per connection: a job's show and tags queries go over two connections,
      // and each reply on the second is the answer to its own request.
      {"each connection closed after two answers", Misbehaviour::two_per_connection, 200, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRuntime runtime;
    tf_fakes::FakeScheduler scheduler;
    const NodeKeyFiles keys = make_node_keys();
    Harness harness(keys, runtime.base_url(), scheduler.base_url());
    ASSERT_TRUE(harness.started()) << harness.first_line();

    // Two callers at once first: two connections to the runtime open together, each closed with
    // its job.
    runtime.hold_generates_until(2);
    std::vector<std::future<bool>> warm;
    for (int i = 0; i < 2; ++i) {
      warm.push_back(std::async(std::launch::async, [&, i] {
        const Caller caller;
        const std::string prompt = "warming " + std::to_string(i);
        auto res = post_run(harness.url("/v1/run"),
                            run_request_body("warm-" + std::to_string(i), payload(prompt), keys.box_public, caller));
        return res.ok() && res->status == 200 && check_receipt(res->body, keys.sign_public, caller).output == prompt;
      }));
    }
    for (auto& w : warm) ASSERT_TRUE(w.get());
    const std::size_t before = runtime.connections_accepted();
    runtime.misbehave(c.misbehaviour);

    Tally tally;
    for (int i = 0; i < 200; ++i) {
      const Caller caller;
      const std::string prompt = "for caller " + std::to_string(i) + " only";
      auto res = post_run(harness.url("/v1/run"),
                          run_request_body("job-" + std::to_string(i), payload(prompt), keys.box_public, caller));
      ASSERT_TRUE(res.ok()) << i;
      if (res->status == 200) {
        const auto checked = check_receipt(res->body, keys.sign_public, caller);
        if (checked.output == prompt) {
          ++tally.own;
        } else {
          tally.crossed.push_back(std::to_string(i) + " got " + checked.output.value_or("(nothing)"));
        }
      } else {
        ++tally.refused;
        if (res->body.find("for caller") != std::string::npos) tally.crossed.push_back(res->body);
      }
      runtime.write_strays();  // the hold point: the next job starts with them waiting
    }
    EXPECT_EQ(tally.crossed, std::vector<std::string>{});
    EXPECT_EQ(tally.own + tally.refused, 200);
    EXPECT_GE(tally.own, c.least_own);
    EXPECT_LE(runtime.connections_accepted() - before, c.most_new);
    EXPECT_EQ(harness.stop(), 0);
  }
}

// `jobs` jobs in all from `callers` callers at once, each job with a prompt of its own.
Tally run_callers(const Harness& harness, const NodeKeyFiles& keys, std::size_t callers, int jobs,
                  const std::string& tag) {
  std::mutex mutex;
  Tally tally;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      const Caller caller;
      for (int i = next++; i < jobs; i = next++) {
        const std::string prompt = tag + " job " + std::to_string(i) + " only";
        auto res = post_run(harness.url("/v1/run"),
                            run_request_body(tag + "-" + std::to_string(i), payload(prompt), keys.box_public, caller));
        std::lock_guard lock(mutex);
        if (!res.ok()) {
          tally.crossed.push_back(std::to_string(i) + ": " + res.error().message);
        } else if (res->status == 200) {
          const auto checked = check_receipt(res->body, keys.sign_public, caller);
          if (checked.signature_valid && checked.output == prompt) {
            ++tally.own;
          } else {
            tally.crossed.push_back(std::to_string(i) + " got " + checked.output.value_or("(nothing)"));
          }
        } else {
          ++tally.refused;
          if (res->body.find(" job ") != std::string::npos) tally.crossed.push_back(res->body);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return tally;
}

TEST(AgentRuntimeConnections, LateSecondRepliesReachNoCallerUnderOneFourAndEightCallers) {
  int total = 0;
  for (const std::size_t callers : {1u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(callers) + " callers");
    RawRuntime runtime;
    runtime.misbehave(Misbehaviour::scheduled_strays);
    runtime.seed_strays(static_cast<std::uint32_t>(37 + callers));
    tf_fakes::FakeScheduler scheduler;
    const NodeKeyFiles keys = make_node_keys();
    Harness harness(keys, runtime.base_url(), scheduler.base_url());
    ASSERT_TRUE(harness.started()) << harness.first_line();

    const int jobs = 700;
    const Tally tally = run_callers(harness, keys, callers, jobs, "strays-" + std::to_string(callers));
    total += jobs;
    std::printf("%zu callers: %d jobs, %d own answers, %d refused, %zu strays written\n", callers, jobs, tally.own,
                tally.refused, runtime.strays_written());
    // Nobody receives output it did not send; a refusal is the runtime's fault made visible.
    EXPECT_EQ(tally.crossed, std::vector<std::string>{});
    EXPECT_EQ(tally.own + tally.refused, jobs);
    EXPECT_GE(runtime.strays_written(), 20u);
    EXPECT_GE(tally.own, jobs * 3 / 4);
    EXPECT_EQ(harness.stop(), 0);
  }
  EXPECT_GE(total, 2000);
}

TEST(AgentRuntimeConnections, ARuntimeThatBehavesAnswersEveryJobOnAConnectionOfItsOwn) {
  for (const std::size_t callers : {1u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(callers) + " callers");
    RawRuntime runtime;
    tf_fakes::FakeScheduler scheduler;
    const NodeKeyFiles keys = make_node_keys();
    Harness harness(keys, runtime.base_url(), scheduler.base_url());
    ASSERT_TRUE(harness.started()) << harness.first_line();
    const std::size_t before = runtime.connections_accepted();

    const int jobs = 200;
    const Tally tally = run_callers(harness, keys, callers, jobs, "behaves-" + std::to_string(callers));
    EXPECT_EQ(tally.crossed, std::vector<std::string>{});
    EXPECT_EQ(tally.own, jobs);
    EXPECT_EQ(runtime.connections_accepted() - before, static_cast<std::size_t>(jobs));
    EXPECT_EQ(harness.stop(), 0);
  }
}

}  // namespace
