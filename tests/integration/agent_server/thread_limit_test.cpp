// The agent at its user's thread limit: the first job cannot start the heartbeat runtime's thread.
// The job is answered all the same (with or without heartbeats, or refused) and SIGTERM ends the
// process within the drain bound; before, the job's end waited for a heartbeat that never began,
// the job never answered and the stop never ended.
//
// RLIMIT_NPROC counts the threads of every process of a real user and does not bind root, so the
// agent runs as a user id of its own (prlimit sets the limit, setpriv drops to the user). The limit
// is the number of threads the agent has once it listens, measured by a first run without one.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "harness.hpp"
#include "tf/testing/child.hpp"
#include "tf/testing/thread_start.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using namespace agent_test;
using namespace tf_fakes::job_client;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
// The transport's drain (8 s) and last answers (1 s), with room to spare; only a stop that hangs
// goes past it.
constexpr auto kDrainBound = 20s;

// The agent as user `uid`, under a thread limit when `nproc` is not 0.
struct LimitedAgent {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string first_line;

  LimitedAgent(const NodeKeyFiles& keys, const std::string& runtime_url, const std::string& scheduler_url, uid_t uid,
               long nproc) {
    tf::platform::SpawnOptions options;
    options.program = kPrlimit;
    const std::string id = std::to_string(uid);
    if (nproc > 0) options.args.push_back("--nproc=" + std::to_string(nproc) + ":" + std::to_string(nproc));
    for (const std::string& arg :
         {std::string(kSetpriv), "--reuid=" + id, "--regid=" + id, std::string("--clear-groups"),
          std::string(TF_AGENT_HARNESS), std::string("--keys"), keys.path, std::string("--runtime"), runtime_url,
          std::string("--scheduler"), scheduler_url, std::string("--port"), std::string("0")}) {
      options.args.push_back(arg);
    }
    // The leak check at exit stops the world with a thread of its own, which the limit refuses.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    auto started = tf::testing::start_child(std::move(options), true);
    if (!started) return;
    pid = started->pid;
    first_line = started->first_line;
    if (first_line.starts_with("port=")) port = static_cast<std::uint16_t>(std::stoi(first_line.substr(5)));
  }
  ~LimitedAgent() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // SIGTERM, then whether the process ended within the bound (reaped when it did).
  bool stops_within(std::chrono::milliseconds bound) {
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended = tf::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound);
    if (ended) pid = -1;
    return ended;
  }
};

TEST(AgentThreadLimit, TheFirstJobWithoutAHeartbeatThreadIsAnsweredAndTheStopEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the agent as a user of its own under the limit";
  if (::access(kPrlimit, X_OK) != 0 || ::access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << "needs prlimit and setpriv (util-linux)";
  }
  // A user id no one else runs as (the transport's thread start test takes its own below 61000),
  // so the limit counts the agent's threads alone.
  const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 4000);
  tf_fakes::FakeModelRuntime runtime;
  runtime.set_tags({"llama3.2:latest"});
  runtime.set_generate_script(tf_fakes::GenerateScript::echo);
  tf_fakes::FakeScheduler scheduler;
  const NodeKeyFiles keys = make_node_keys();
  std::filesystem::permissions(keys.folder->path(), std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_exec);
  std::filesystem::permissions(keys.path, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);

  long listening_threads = 0;
  {
    LimitedAgent free_run(keys, runtime.base_url(), scheduler.base_url(), uid, 0);
    ASSERT_NE(free_run.port, 0) << free_run.first_line;
    listening_threads = tf::testing::thread_count(free_run.pid);
    ASSERT_TRUE(free_run.stops_within(kDrainBound));
  }
  ASSERT_GT(listening_threads, 0);

  LimitedAgent agent(keys, runtime.base_url(), scheduler.base_url(), uid, listening_threads);
  ASSERT_NE(agent.port, 0) << agent.first_line;
  const Caller caller;
  auto res = post_run(agent.url("/v1/run"),
                      run_request_body("job-limit", payload("at the thread limit"), keys.box_public, caller));
  EXPECT_TRUE(res.ok()) << res.error().message;
  if (res.ok() && res->status == 200) {
    EXPECT_EQ(check_receipt(res->body, keys.sign_public, caller).output, "at the thread limit");
  } else if (res.ok()) {
    EXPECT_TRUE(tf::json::parse(res->body).ok()) << res->status << " " << res->body;  // a refusal of its own
  }
  EXPECT_TRUE(scheduler.counters_for("job-limit").empty());  // no heartbeat thread, no heartbeats
  EXPECT_TRUE(agent.stops_within(kDrainBound));
}

}  // namespace
