// The agent transport where its I/O thread cannot start: the start answers an error instead of
// throwing or leaving anything behind that waits for the thread, and the process ends.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "tf/testing/child.hpp"
#include "tf/testing/wait.hpp"

namespace {

TEST(AgentTransportThreadStart, AnIOThreadThatCannotStartIsAnErrorOfTheStart) {
  tf::platform::SpawnOptions options;
  options.program = TF_AGENT_THREAD_LIMIT;
  auto child = tf::testing::start_child(std::move(options), true);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(child->first_line.starts_with("refused ")) << child->first_line;
  // It exits once the start has come back: nothing waits for the thread that never started.
  int status = -1;
  const bool ended = tf::testing::eventually([&] { return ::waitpid(child->pid, &status, WNOHANG) == child->pid; });
  if (!ended) {
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
