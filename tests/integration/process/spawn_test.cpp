// What a spawned child gets: its arguments, environment, working folder and process group, an
// empty signal mask, default signal dispositions, and no descriptor but 0, 1 and 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "tf/platform/process.hpp"

namespace tf::platform {
namespace {

std::string field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::string value = line.substr(name.size() + 1);
    return value.erase(0, value.find_first_not_of(" \t"));
  }
  return {};
}

TEST(Spawn, CleanSignalStateAndOnlyStandardDescriptors) {
  // Block a signal, ignore another, and leave a descriptor open without close-on-exec.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  auto old_int = std::signal(SIGINT, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);

  SpawnOptions status_options;
  status_options.program = "/bin/cat";
  status_options.args = {"/proc/self/status"};
  auto status = run_captured(status_options);
  SpawnOptions fd_options;
  fd_options.program = "/bin/ls";
  fd_options.args = {"/proc/self/fd"};
  auto fds = run_captured(fd_options);

  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  std::signal(SIGINT, old_int);
  ::close(57);
  ::close(leaked);

  ASSERT_TRUE(status.ok());
  EXPECT_EQ(field(status->output, "SigBlk"), "0000000000000000");
  // Standard signals all at their default. (Signals 32 and 33 are the C library's own: its
  // posix_spawn ignores them in the child while it sets up, and they cannot be named in the
  // default set, so they may arrive ignored; nothing else uses them.)
  const auto ignored = std::stoull(field(status->output, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << field(status->output, "SigIgn");
  EXPECT_EQ(ignored & ~0x1ffffffffULL, 0u) << "real-time signals above 33 at their default";
  ASSERT_TRUE(fds.ok());
  // ls holds 0, 1, 2 and the folder it reads (3); nothing of ours.
  EXPECT_EQ(fds->output, "0\n1\n2\n3\n");
}

TEST(Spawn, ArgumentsEnvironmentFolderAndGroup) {
  ::setenv("TF_SPAWN_INHERITED", "yes", 1);
  SpawnOptions options;
  options.program = "sh";
  options.search_path = true;
  options.args = {"-c", "echo \"$0|$1|$TF_SPAWN_INHERITED|$TF_SPAWN_SET|$(pwd)|$(ps -o pgid= -p $$)\"", "a b", "'c'"};
  options.env = {{"TF_SPAWN_SET", "v1"}, {"TF_SPAWN_SET", "v2"}};
  options.working_dir = "/tmp";
  options.new_process_group = true;
  auto child = spawn(SpawnOptions(options));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  (void)child->wait();

  auto run = run_captured(options);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->status.success());
  // The pgid column is padded by ps; the group is checked above.
  EXPECT_EQ(run->output.substr(0, run->output.rfind('|')), "a b|'c'|yes|v2|/tmp");

  options.clear_env = true;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  auto bare = run_captured(options);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->output.substr(0, bare->output.rfind('|')), "a b|'c'|||/tmp");
}

TEST(Spawn, FailuresAndExitStatuses) {
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  auto r = spawn(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOENT);

  SpawnOptions bad_dir;
  bad_dir.program = "/bin/true";
  bad_dir.working_dir = "/nonexistent";
  EXPECT_FALSE(spawn(bad_dir).ok());

  SpawnOptions failing;
  failing.program = "/bin/sh";
  failing.args = {"-c", "exit 7"};
  auto run = run_captured(failing);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->status.exited());
  EXPECT_EQ(run->status.code(), 7);
}

TEST(Spawn, ChildEndSeenWithoutReapingAndKillOnDestruction) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "exit 0"};
  auto child = spawn(options);
  ASSERT_TRUE(child.ok());
  while (!*child->has_ended()) ::usleep(1000);
  EXPECT_TRUE(process_exists(child->pid())) << "a zombie until reaped";
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
  EXPECT_FALSE(process_exists(child->pid()));

  pid_t pid = 0;
  {
    SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"1000"};
    auto s = spawn(sleeper);
    ASSERT_TRUE(s.ok());
    pid = s->pid();
  }
  EXPECT_FALSE(process_exists(pid)) << "an owned child does not outlive its Child";
}

TEST(Signals, RefusedTargets) {
  EXPECT_FALSE(as_pid(0));
  EXPECT_FALSE(as_pid(4294967295u));
  EXPECT_EQ(as_pid(1), 1);
  EXPECT_FALSE(as_foreign_pid(1));
  EXPECT_FALSE(as_foreign_pid(static_cast<std::uint64_t>(::getpid())));
  EXPECT_FALSE(signal_process_group(::getpgrp(), SIGKILL));
  EXPECT_FALSE(signal_process_group(1, SIGKILL));
  EXPECT_FALSE(signal_process_group(0, SIGKILL));
  EXPECT_FALSE(send_signal(0, SIGKILL));
  EXPECT_FALSE(send_signal(-1, SIGKILL));
}

}  // namespace
}  // namespace tf::platform
