// What a spawned child gets: its arguments, environment, working folder and process group, an
// empty signal mask, default signal dispositions, and no descriptor but 0, 1 and 2, whether it is
// spawned plainly or so that it ends with its parent; and that the latter ends with the process
// that spawned it but not with the thread that asked a LastingSpawner for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tf/platform/lasting_spawner.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"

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

// Every case below runs for both ways of spawning: posix_spawn, and the fork that sets a
// parent-death signal (end_with_parent).
class Spawn : public ::testing::TestWithParam<bool> {
 protected:
  SpawnOptions options() const {
    SpawnOptions o;
    o.end_with_parent = GetParam();
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Ways, Spawn, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("EndingWithParent") : std::string("Plain");
});

TEST_P(Spawn, CleanSignalStateAndOnlyStandardDescriptors) {
  // Block a signal, ignore another, and leave a descriptor open without close-on-exec.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  auto old_int = std::signal(SIGINT, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);

  SpawnOptions status_options = options();
  status_options.program = "/bin/cat";
  status_options.args = {"/proc/self/status"};
  auto status = run_captured(status_options);
  SpawnOptions fd_options = options();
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

TEST_P(Spawn, ArgumentsEnvironmentFolderAndGroup) {
  ::setenv("TF_SPAWN_INHERITED", "yes", 1);
  SpawnOptions options = this->options();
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

TEST_P(Spawn, FailuresAndExitStatuses) {
  struct Refusal {
    const char* name;
    const char* program;
    bool search_path;
    const char* working_dir;  // none when null
    int error;
  };
  for (const Refusal& c : {Refusal{"missing", "/nonexistent/program", false, nullptr, ENOENT},
                           Refusal{"not on the path", "tf-no-such-program", true, nullptr, ENOENT},
                           Refusal{"not a program", "/dev/null", false, nullptr, EACCES},
                           Refusal{"no working folder", "/bin/true", false, "/nonexistent", ENOENT}}) {
    SCOPED_TRACE(c.name);
    SpawnOptions refused = options();
    refused.program = c.program;
    refused.search_path = c.search_path;
    if (c.working_dir != nullptr) refused.working_dir = c.working_dir;
    auto r = spawn(refused);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.error);
  }

  SpawnOptions failing = options();
  failing.program = "/bin/sh";
  failing.args = {"-c", "exit 7"};
  auto run = run_captured(failing);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->status.exited());
  EXPECT_EQ(run->status.code(), 7);
}

TEST_P(Spawn, ChildEndSeenWithoutReapingAndKillOnDestruction) {
  SpawnOptions options = this->options();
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
    SpawnOptions sleeper = this->options();
    sleeper.program = "/bin/sleep";
    sleeper.args = {"1000"};
    auto s = spawn(sleeper);
    ASSERT_TRUE(s.ok());
    pid = s->pid();
  }
  EXPECT_FALSE(process_exists(pid)) << "an owned child does not outlive its Child";
}

// Started with standard input and output closed (a launcher may start us so), a spawn that ends
// with its parent still reports the exec's failure: the pipe that carries it may get those numbers,
// which the child's own standard descriptors take over before the exec.
TEST(EndWithParent, FailureReportedWhileOurStandardDescriptorsAreClosed) {
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  missing.end_with_parent = true;
  missing.stdin_mode = Stdio::null;
  missing.stdout_mode = Stdio::null;
  auto spawned = spawn(missing);
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_FALSE(spawned.ok()) << "an exec that failed was taken for a started child";
  EXPECT_EQ(spawned.error().code, ENOENT);
}

// A child spawned to end with its parent by the stand-in application, which is then killed with
// SIGKILL: the child ends too (without end_with_parent it would run on, as the leftovers of a
// crashed application do).
TEST(EndWithParent, ChildEndsWhenTheProcessThatSpawnedItIsKilled) {
  const auto folder = std::filesystem::temp_directory_path() / ("tf-end-with-parent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto pid_file = folder / "child.pid";
  SpawnOptions app;
  app.program = TF_FAKE_MEMBER_PATH;
  app.arg0 = "tallowfinch";
  app.args = {"--spawn", "/bin/sh", "-c",
              "echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
                  "' && exec /bin/sleep 1000"};
  app.env = {{"FAKE_APP_END_WITH_PARENT", "1"}};
  auto running = spawn(app);
  ASSERT_TRUE(running.ok()) << running.error().display();
  pid_t child = 0;
  ASSERT_TRUE(tf::testing::eventually([&] {
    std::ifstream in(pid_file);
    return bool(in >> child);
  }));
  ASSERT_TRUE(process_exists(child));
  ASSERT_TRUE(running->kill().ok());
  (void)running->wait();
  // The orphan goes to this PID namespace's first process, which reaps it once it has ended.
  EXPECT_TRUE(tf::testing::eventually([child] { return !process_exists(child); })) << "the child outlived its parent";
  if (process_exists(child)) ::kill(child, SIGKILL);
  std::filesystem::remove_all(folder);
}

// Linux sends the parent-death signal when the *thread* that spawned the child ends. A child asked
// for through a LastingSpawner from a thread that then ends keeps running; one spawned directly on
// that thread is stopped (the trap the spawner avoids). Which signal ended the child tells which
// came first: the parent-death signal (SIGTERM), or the SIGUSR1 sent once that thread is gone.
struct ThreadEndCase {
  const char* name;
  bool through_spawner;
  int ending_signal;
};

void PrintTo(const ThreadEndCase& c, std::ostream* os) { *os << c.name; }

class EndWithParentThread : public ::testing::TestWithParam<ThreadEndCase> {};

INSTANTIATE_TEST_SUITE_P(Ways, EndWithParentThread,
                         ::testing::Values(ThreadEndCase{"ThroughTheSpawner", true, SIGUSR1},
                                           ThreadEndCase{"OnTheEndingThread", false, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EndWithParentThread, ChildAndTheEndOfTheThreadThatAskedForIt) {
  static const auto spawner = [] {
    auto s = std::make_shared<LastingSpawner>();
    std::thread([s] { s->serve(); }).detach();
    return s;
  }();
  SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"1000"};
  sleeper.end_with_parent = true;
  std::optional<Result<Child, IoError>> spawned;
  pid_t asker = 0;
  std::thread([&] {
    asker = static_cast<pid_t>(::syscall(SYS_gettid));
    spawned.emplace(GetParam().through_spawner ? spawner->spawn(sleeper) : spawn(sleeper));
  }).join();
  ASSERT_TRUE(spawned->ok()) << spawned->error().display();
  Child child = std::move(*spawned).value();
  // Gone from the thread list only after the system has dealt with the thread's children.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(asker);
  ASSERT_TRUE(tf::testing::eventually([&] { return !std::filesystem::exists(task); }));
  ::kill(child.pid(), SIGUSR1);
  auto status = child.wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->signaled());
  EXPECT_EQ(status->signal(), GetParam().ending_signal);
}

// A watched child is told of before it runs anything of its own: in forked() it already leads its
// group and is still a copy of this process; it runs its program only when let go, never when held
// back (it is reaped before spawn fails); and one whose exec then fails is told of in failed()
// before it is reaped.
TEST(SpawnWatch, TheChildRunsNothingOfItsOwnBeforeItsParentsWord) {
  struct Case {
    const char* name;
    bool let_go;
    const char* program;
    int error;  // 0: started
  };
  const Case cases[] = {
      {"let go", true, "/bin/sh", 0},
      {"held back", false, "/bin/sh", ECANCELED},
      {"let go, the exec fails", true, "/nonexistent/program", ENOENT},
  };
  struct Watch final : SpawnWatch {
    bool let_go = false;
    std::vector<std::string> heard;
    bool forked(pid_t pid) override {
      const auto exe = [](const std::string& pid) { return std::filesystem::read_symlink("/proc/" + pid + "/exe"); };
      heard.push_back("forked");
      if (::getpgid(pid) != pid) heard.push_back("not yet its group's leader");
      if (exe(std::to_string(pid)) != exe("self")) heard.push_back("already ran its program");
      return let_go;
    }
    void failed(pid_t pid) override {
      heard.push_back("failed");
      if (!process_exists(pid)) heard.push_back("reaped before failed()");
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tf::testing::TempDir dir;
    const auto ran = dir.path() / "ran";
    Watch watch;
    watch.let_go = c.let_go;
    SpawnOptions options;
    options.program = c.program;
    options.args = {"-c", "echo ran > '" + ran.string() + "'"};
    options.end_with_parent = true;
    options.new_process_group = true;
    options.watch = &watch;
    auto child = spawn(options);
    if (c.error == 0) {
      ASSERT_TRUE(child.ok()) << child.error().display();
      auto status = child->wait();
      ASSERT_TRUE(status.ok());
      EXPECT_TRUE(status->success()) << status->raw;
      EXPECT_TRUE(std::filesystem::exists(ran));
      EXPECT_EQ(watch.heard, (std::vector<std::string>{"forked"}));
    } else {
      ASSERT_FALSE(child.ok());
      EXPECT_EQ(child.error().code, c.error);
      // The child has been reaped: whatever it ran is over.
      EXPECT_FALSE(std::filesystem::exists(ran)) << "the child ran its program";
      const std::vector<std::string> heard =
          c.let_go ? std::vector<std::string>{"forked", "failed"} : std::vector<std::string>{"forked"};
      EXPECT_EQ(watch.heard, heard);
    }
  }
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
