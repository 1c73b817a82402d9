// The agent short of memory for a moment while jobs run: every Nth allocation of its process fails
// (tf_agent_harness_short, between two signals, each waited for until the agent says it took
// effect) while callers send honest jobs, ask for its health, upload bodies that are no job, stall
// their uploads and leave with their jobs running. The process lives through it, each answer is
// what it would be or 503 node busy, and serving never ends; once memory is back every count the
// agent keeps is given back: no job is in flight, eight jobs at once are served, each address that
// called opens its 32 connections and its 16 uploads at once, and a job is served with a receipt
// that verifies.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_fixture.hpp"
#include "harness.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "raw_client.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"
#include "tf/unique_fd.hpp"

namespace {

using namespace agent_test;
using namespace agent_transport_test;
using namespace tf_fakes::job_client;

constexpr const char* kHealth = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
constexpr const char* kKeptHealth = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
// The callers' addresses: honest jobs and health from 127.0.0.2, uploads that are no job from
// 127.0.0.3, stalled uploads and callers that leave from 127.0.0.4.
const std::vector<std::string> kCallers = {kOther, "127.0.0.3", "127.0.0.4"};

std::string run_request(const std::string& body, bool close = true) {
  return run_head("Content-Length: " + std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "")) +
         body;
}

// The statuses one kind of request was answered with, 0 for a connection closed without one.
class Statuses {
 public:
  void add(int status) {
    std::lock_guard lock(mutex_);
    ++counts_[status];
  }
  // Those not among `allowed`, as "status×count" (empty when none).
  std::string unexpected(const std::set<int>& allowed) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [status, count] : counts_) {
      if (!allowed.contains(status)) out += std::to_string(status) + "x" + std::to_string(count) + " ";
    }
    return out;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [status, count] : counts_) out += std::to_string(status) + "x" + std::to_string(count) + " ";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, int> counts_;
};

class AgentShortOfMemory : public AgentHarnessTest, public ::testing::WithParamInterface<int> {
 protected:
  AgentShortOfMemory() {
    harness_program = TF_AGENT_HARNESS_SHORT;
    harness_args = {"--short-of-memory-every", std::to_string(GetParam())};
    harness_stderr = dir.path() / "stderr";
  }

  std::string agent_lines() const {
    std::ifstream in(dir.path() / "stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The callers while the agent is short of memory: each thread makes a bounded number of
  // requests, each with its own deadline.
  void load_while_short() {
    const std::uint16_t port = harness->port();
    constexpr int kRounds = 40;
    const auto until = std::chrono::steady_clock::now() + 3s;
    const auto go_on = [&](int round) { return round < kRounds && std::chrono::steady_clock::now() < until; };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; go_on(i); ++i) {
          const std::string body = run_request_body("short-" + std::to_string(t) + "-" + std::to_string(i),
                                                    payload("while short of memory"), keys.box_public, caller);
          jobs.add(parse_answer(from_other(port, run_request(body), 20s)).status);
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; go_on(i); ++i) health.add(parse_answer(from_other(port, kHealth, 20s)).status);
      });
    }
    threads.emplace_back([&] {
      const std::string no_job = run_request("[" + std::string(60000, ' ') + "1]");
      for (int i = 0; go_on(i); ++i) {
        no_jobs.add(parse_answer(from_other_address(kCallers[1], port, no_job, 20s)).status);
      }
    });
    threads.emplace_back([&] {
      const std::string stalled = run_head("Content-Length: 1000\r\n") + "{";
      for (int i = 0; go_on(i); ++i) {
        auto fd = tf::testing::connect_loopback_from(kCallers[2], port);
        if (fd.valid()) send_quietly(fd.get(), stalled);
        // Closed at once: the caller leaves with its upload unfinished.
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; go_on(i); ++i) {
        const std::string body =
            run_request_body("left-" + std::to_string(i), payload("left behind"), keys.box_public, caller);
        auto fd = tf::testing::connect_loopback_from(kCallers[2], port);
        if (fd.valid()) send_quietly(fd.get(), run_request(body));
        // Closed at once: the caller leaves while its job runs.
      }
    });
    for (auto& t : threads) t.join();
  }

  tf::testing::TempDir dir{"tf-agent-short"};
  Statuses jobs;
  Statuses health;
  Statuses no_jobs;
};

TEST_P(AgentShortOfMemory, EveryCountIsGivenBackAndJobsAreServedOnceMemoryIsBack) {
  deliver(*harness, keys, caller, "before-the-shortage");

  ASSERT_TRUE(harness->toggle_shortage()) << agent_lines();
  load_while_short();
  // Memory is back once the agent says so: the jobs below are not met by the shortage.
  ASSERT_TRUE(harness->toggle_shortage()) << agent_lines();

  EXPECT_EQ(jobs.unexpected({0, 200, 503}), "") << jobs.text();
  EXPECT_EQ(health.unexpected({0, 200, 503}), "") << health.text();
  EXPECT_EQ(no_jobs.unexpected({0, 422, 503}), "") << no_jobs.text();
  const std::uint16_t port = harness->port();

  // The jobs of the callers that left end, and none is counted in flight.
  ASSERT_TRUE(tf::testing::eventually(
      [&] {
        auto res = get(harness->url("/v1/health"));
        return res.ok() && res->status == 200 && tf::json::parse(res->body).value()["inflight_count"] == 0;
      },
      30s))
      << agent_lines();

  // Every job slot: eight jobs held at the model runtime at once, each answered once released.
  const std::size_t slots = nightweave_core::agent_server::TransportLimits{}.max_jobs_in_flight;
  const std::size_t generated = runtime.generate_requests();
  runtime.hold_generate();
  std::vector<int> statuses(slots, 0);
  std::vector<std::string> answers(slots);  // each answer's body, or why there is none
  std::vector<std::thread> held;
  for (std::size_t i = 0; i < slots; ++i) {
    held.emplace_back([&, i] {
      auto res = post_run(harness->url("/v1/run"), run_request_body("at-once-" + std::to_string(i), payload("at once"),
                                                                    keys.box_public, caller));
      statuses[i] = res.ok() ? res->status : -1;
      answers[i] = res.ok() ? res->body : res.error().message;
    });
  }
  const bool all_at_the_runtime = runtime.wait_for_generate_requests(generated + slots);
  runtime.release_generate();
  for (auto& t : held) t.join();
  const auto said_and_answered = [&] {
    std::string out = "the agent said:\n" + agent_lines() + "the answers:\n";
    for (std::size_t i = 0; i < slots; ++i) {
      out += "job " + std::to_string(i) + ": " + std::to_string(statuses[i]) + " " + answers[i] + "\n";
    }
    return out;
  };
  EXPECT_TRUE(all_at_the_runtime) << said_and_answered();
  bool said = !all_at_the_runtime;  // the agent's lines, printed once
  for (std::size_t i = 0; i < slots; ++i) {
    EXPECT_EQ(statuses[i], 200) << "job " << i << ": " << answers[i]
                                << (statuses[i] != 200 && !std::exchange(said, true) ? "\n" + said_and_answered() : "");
  }

  for (const auto& from : kCallers) {
    SCOPED_TRACE(from);
    // Every connection of the address's share: 32 kept alive, none giving way to another.
    std::vector<tf::UniqueFd> kept;
    for (int i = 0; i < 32; ++i) {
      kept.push_back(tf::testing::connect_loopback_from(from, port));
      set_timeouts(kept.back().get(), 10s);
      EXPECT_EQ(parse_answer(exchange(kept.back().get(), kKeptHealth)).status, 200) << "connection " << i;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(parse_answer(exchange(kept[i].get(), kKeptHealth)).status, 200) << "connection " << i << " again";
    }
    kept.clear();

    // Every upload of the address's share at once: each is let in (100 Continue) before any ends,
    // and answered as a body that is no job.
    const std::string no_job = "[1]";
    std::vector<tf::UniqueFd> uploads;
    for (int i = 0; i < 16; ++i) {
      uploads.push_back(tf::testing::connect_loopback_from(from, port));
      set_timeouts(uploads.back().get(), 10s);
      const std::string interim =
          exchange(uploads.back().get(),
                   run_head("Content-Length: " + std::to_string(no_job.size()) + "\r\nExpect: 100-continue\r\n"));
      EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue")) << "upload " << i << ": " << interim;
    }
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      EXPECT_EQ(parse_answer(exchange(uploads[i].get(), no_job)).status, 422) << "upload " << i;
    }
  }

  deliver(*harness, keys, caller, "after-the-shortage");
  EXPECT_EQ(v1_health()["inflight_count"], 0);

  const std::string lines = agent_lines();
  EXPECT_NE(lines.find("node busy"), std::string::npos) << "no shortage was met:\n" << lines;
  EXPECT_EQ(lines.find("serving ended"), std::string::npos) << lines;
}

// The HTTP client alone short of memory, on the threads that first ask libcurl for memory while it
// is short (each job's inference worker; the job pool's threads have all run a job before): one
// allocation of libcurl's fails on each such thread, the m-th, m taking each place from 1 to 40 in
// turn, and nothing else fails. So the jobs' inference exchanges meet the shortage at every one of
// their first 40 places inside libcurl (where libcurl makes of some a host, given as numbers, that
// it "could not resolve"), and each job is answered 503 "node busy", booking nothing: never 403
// sandbox_blocked. Once the client has its memory back a job is served with a receipt.
class AgentHttpClientShortOfMemory : public AgentHarnessTest {
 protected:
  AgentHttpClientShortOfMemory() {
    harness_program = TF_AGENT_HARNESS_SHORT;
    harness_args = {"--http-client-short-at", "40"};
    harness_stderr = dir.path() / "stderr";
  }

  std::string agent_lines() const {
    std::ifstream in(dir.path() / "stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Toggles the shortage and waits until the agent says it took effect.
  void toggle_and_wait(const std::string& said) {
    ASSERT_TRUE(harness->toggle_shortage()) << agent_lines();
    EXPECT_NE(agent_lines().find(said), std::string::npos) << agent_lines();
  }

  tf::testing::TempDir dir{"tf-agent-http-short"};
};

TEST_F(AgentHttpClientShortOfMemory, AJobWhoseRuntimeExchangeIsShortInsideTheHttpClientIsAnsweredNodeBusy) {
  // Every job slot's thread runs a job first: eight jobs held at the model runtime at once.
  const std::size_t slots = nightweave_core::agent_server::TransportLimits{}.max_jobs_in_flight;
  runtime.hold_generate();
  std::vector<int> statuses(slots, 0);
  std::vector<std::thread> held;
  for (std::size_t i = 0; i < slots; ++i) {
    held.emplace_back([&, i] {
      auto res = post_run(harness->url("/v1/run"),
                          run_request_body("before-" + std::to_string(i), payload("before"), keys.box_public, caller));
      statuses[i] = res.ok() ? res->status : -1;
    });
  }
  EXPECT_TRUE(runtime.wait_for_generate_requests(slots));
  runtime.release_generate();
  for (auto& t : held) t.join();
  for (std::size_t i = 0; i < slots; ++i) ASSERT_EQ(statuses[i], 200) << "job " << i;
  const tf::json::Value before = v1_health();
  ASSERT_EQ(before["receipts_written"], slots);

  toggle_and_wait("the HTTP client is short of memory");
  constexpr int kJobs = 48;  // each place of the 40, and some twice
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    auto res = post_run(harness->url("/v1/run"), run_request_body("short-" + std::to_string(i), payload("while short"),
                                                                  keys.box_public, caller));
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, R"({"detail":"node busy"})");
  }
  // Nothing was booked: no receipt, the last job the one before the shortage.
  const tf::json::Value during = v1_health();
  EXPECT_EQ(during["receipts_written"], before["receipts_written"]);
  EXPECT_EQ(during["last_job_at"], before["last_job_at"]);
  EXPECT_EQ(during["inflight_count"], 0);

  toggle_and_wait("the HTTP client has its memory back");
  deliver(*harness, keys, caller, "after-the-shortage");
  EXPECT_EQ(v1_health()["receipts_written"], slots + 1);

  const std::string lines = agent_lines();
  EXPECT_NE(lines.find("a job could not be run (sandbox out of memory): refused as node busy"), std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("serving ended"), std::string::npos) << lines;
}

INSTANTIATE_TEST_SUITE_P(Allocations, AgentShortOfMemory, ::testing::Values(7, 61, 997),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Every" + std::to_string(info.param) + "th";
                         });

}  // namespace
