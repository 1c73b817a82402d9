// The agent transport where one of its threads cannot start, the job pool's or the I/O thread:
// the start answers an error instead of throwing or hanging, and leaves no thread behind. Made to
// fail through the transport's thread starter, and by the thread limit of an unprivileged user.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "nightweave_core/agent_server/http_transport.hpp"
#include "tf/testing/alloc_faults.hpp"
#include "tf/testing/child.hpp"
#include "tf/testing/thread_start.hpp"
#include "tf/testing/wait.hpp"

namespace {

namespace as = nightweave_core::agent_server;
namespace af = tf::testing::alloc_faults;

using Started = tf::Result<std::shared_ptr<as::HttpTransport>, std::error_code>;

TEST(AgentTransportThreadStart, AThreadThatCannotStartIsAnErrorOfTheStartAndLeavesNoThread) {
  // Four job-pool threads start first (starts 0 to 3), then the I/O thread (start 4).
  constexpr int kPoolThreads = 4;
  struct Case {
    std::string name;
    std::optional<int> failing_start;  // none: every start succeeds
  };
  const std::vector<Case> cases = {
      {"the first job-pool thread", 0},
      {"a job-pool thread after two started", 2},
      {"the last job-pool thread", kPoolThreads - 1},
      {"the I/O thread", kPoolThreads},
      {"none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = std::make_shared<tf::testing::ThreadStarts>();
    auto starter =
        tf::testing::thread_starter([failing = c.failing_start](int n) { return failing && n == *failing; }, counts);
    as::TransportLimits limits;
    limits.max_jobs_in_flight = kPoolThreads;
    as::Routes routes;
    routes.health = [] { return as::Reply::json(200, "{}"); };
    routes.v1_health = routes.health;
    auto started = std::make_shared<std::optional<Started>>();
    ASSERT_TRUE(tf::testing::ends_within_bound([started, routes, limits, starter] {
      started->emplace(as::HttpTransport::start(as::BindAddress::loopback, 0, routes, limits, starter));
    }));
    ASSERT_TRUE(started->has_value());
    if (!c.failing_start) {
      ASSERT_TRUE(started->value().ok());
      EXPECT_EQ(counts->running.load(), kPoolThreads + 1);
      auto transport = started->value().value();
      ASSERT_TRUE(tf::testing::ends_within_bound([transport] { transport->stop(); }));
      EXPECT_EQ(counts->running.load(), 0);
      continue;
    }
    ASSERT_FALSE(started->value().ok());
    EXPECT_EQ(started->value().error(), std::errc::resource_unavailable_try_again);
    // No start after the one that failed, and every thread started has been joined.
    EXPECT_EQ(counts->starts.load(), *c.failing_start + 1);
    EXPECT_EQ(counts->running.load(), 0);
  }
}

// A start that cannot get memory (std::thread's own state, say) is a thread that cannot start: the
// transport's start answers "not enough memory" and leaves no thread behind.
TEST(AgentTransportThreadStart, AThreadStartWithoutMemoryIsAnErrorOfTheStartAndLeavesNoThread) {
  constexpr int kPoolThreads = 4;
  for (const int failing : {0, 2, kPoolThreads}) {  // a job-pool thread, or the I/O thread
    SCOPED_TRACE(failing);
    auto counts = std::make_shared<tf::testing::ThreadStarts>();
    auto inner = tf::testing::thread_starter([](int) { return false; }, counts);
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto starter = [inner, starts, failing](std::function<void()> body) {
      if (starts->fetch_add(1) == failing) throw std::bad_alloc();
      return inner(std::move(body));
    };
    as::TransportLimits limits;
    limits.max_jobs_in_flight = kPoolThreads;
    as::Routes routes;
    routes.health = [] { return as::Reply::json(200, "{}"); };
    routes.v1_health = routes.health;
    auto started = std::make_shared<std::optional<Started>>();
    ASSERT_TRUE(tf::testing::ends_within_bound([started, routes, limits, starter] {
      started->emplace(as::HttpTransport::start(as::BindAddress::loopback, 0, routes, limits, starter));
    }));
    ASSERT_TRUE(started->has_value());
    ASSERT_FALSE(started->value().ok());
    EXPECT_EQ(started->value().error(), std::errc::not_enough_memory);
    EXPECT_EQ(starts->load(), failing + 1);
    EXPECT_EQ(counts->running.load(), 0);
  }
}

// The starting thread's next allocation fails right after a job-pool thread has started, for each
// of the pool's threads in turn (each a test of its own, so that one that ends the process is named
// by the test that died). Keeping a started thread's handle asks for no memory, so the start
// answers "not enough memory" (the failure lands on what comes next: the next thread's start or the
// I/O thread's) with every thread it started joined; a handle dropped while its thread runs would
// end the process (a vector of handles that grew as each thread started grows at the 1st, 2nd, 3rd
// and 5th).
constexpr int kPoolThreadsShortAfterAStart = 6;

class AgentTransportShortAfterAThreadStarts : public ::testing::TestWithParam<int> {};

TEST_P(AgentTransportShortAfterAThreadStarts, DropsNoThread) {
  const int thread = GetParam();  // the job-pool thread, from 1, after whose start the allocation fails
  auto counts = std::make_shared<tf::testing::ThreadStarts>();
  auto inner = tf::testing::thread_starter([](int) { return false; }, counts);
  auto starts = std::make_shared<std::atomic<int>>(0);
  auto starter = [inner, starts, thread](std::function<void()> body) {
    std::thread started = inner(std::move(body));
    if (starts->fetch_add(1) + 1 == thread) {
      // The starting thread alone is reached: the threads it starts are not opted in.
      af::opt_in_this_thread();
      af::fail_next(1, af::Scope::opted_in);
    }
    return started;
  };
  as::TransportLimits limits;
  limits.max_jobs_in_flight = kPoolThreadsShortAfterAStart;
  as::Routes routes;
  routes.health = [] { return as::Reply::json(200, "{}"); };
  routes.v1_health = routes.health;
  const std::uint64_t failures_before = af::failures();
  auto started = std::make_shared<std::optional<Started>>();
  ASSERT_TRUE(tf::testing::ends_within_bound([started, routes, limits, starter] {
    started->emplace(as::HttpTransport::start(as::BindAddress::loopback, 0, routes, limits, starter));
  }));
  af::stop();
  EXPECT_EQ(af::failures(), failures_before + 1);
  ASSERT_TRUE(started->has_value());
  if (started->value().ok()) {
    auto transport = started->value().value();
    ASSERT_TRUE(tf::testing::ends_within_bound([transport] { transport->stop(); }));
  } else {
    EXPECT_EQ(started->value().error(), std::errc::not_enough_memory);
    EXPECT_EQ(starts->load(), thread);  // no start after the failure
  }
  // Every thread started has been joined.
  EXPECT_EQ(counts->running.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(JobPoolThreads, AgentTransportShortAfterAThreadStarts,
                         ::testing::Range(1, kPoolThreadsShortAfterAStart + 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Thread" + std::to_string(info.param);
                         });

TEST(AgentTransportThreadStart, AtTheThreadLimitTheStartFailsCleanly) {
  // A user id no one else runs as (apart from the agent thread limit test's, 61000 and up), so the
  // limit counts the helper's threads alone.
  const std::string uid = std::to_string(57000 + ::getpid() % 4000);
  // `io`: the limit stops the I/O thread; `pool`: the third of the job pool's four threads.
  for (const std::string mode : {"io", "pool"}) {
    SCOPED_TRACE(mode);
    tf::platform::SpawnOptions options;
    options.program = TF_AGENT_THREAD_LIMIT;
    options.args = {mode, uid};
    auto child = tf::testing::start_child(std::move(options), true);
    ASSERT_TRUE(child.ok());
    EXPECT_TRUE(child->first_line.starts_with("refused ")) << child->first_line;
    // It exits once the start has come back, with no thread of the start left (exit status 2
    // otherwise): nothing waits for the thread that never started.
    int status = -1;
    const bool ended = tf::testing::eventually([&] { return ::waitpid(child->pid, &status, WNOHANG) == child->pid; });
    if (!ended) {
      ::kill(child->pid, SIGKILL);
      ::waitpid(child->pid, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
