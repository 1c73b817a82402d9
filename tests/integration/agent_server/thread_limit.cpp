// Starts the agent transport where one of its threads cannot start, for the transport's tests.
//
//   tf_agent_thread_limit io|pool UID
//
// Runs as the unprivileged user UID (when started as root, since the thread limit does not bind
// root), which the test picks so that no other process runs as it, under a process limit that lets
// some threads start and no more: with `io`, the job pool's one thread and not the I/O thread; with
// `pool`, two of the job pool's four threads. Writes "refused <message>" as its first line when the
// start answered an error, "started" when it served (it stops at once then), and exits once the
// start has come back: 0 when the process then has as many threads as before the start, 2 when a
// thread of the start is left.

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <thread>

#include "nightweave_core/agent_server/http_transport.hpp"
#include "tf/testing/thread_start.hpp"

namespace {

namespace as = nightweave_core::agent_server;

// Tasks (threads of every process) that run as `uid`: what the process limit counts. As the
// test's private user, only this process's own.
long tasks_of(uid_t uid) {
  long tasks = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    bool ours = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) ours = std::stoul(line.substr(4)) == uid;
      if (ours && line.starts_with("Threads:")) tasks += std::stol(line.substr(8));
    }
  }
  ::closedir(proc);
  return tasks;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  char* uid_end = nullptr;
  const unsigned long uid_arg = argc > 2 ? std::strtoul(argv[2], &uid_end, 10) : 0;
  if ((mode != "io" && mode != "pool") || uid_end == argv[2] || *uid_end != '\0' || uid_arg == 0 || uid_arg >= 65534) {
    std::fprintf(stderr, "usage: tf_agent_thread_limit io|pool UID\n");
    return 1;
  }
  // The limit counts every task of the user: no other process may start or end threads as it
  // between the count and the start.
  const auto uid = static_cast<uid_t>(uid_arg);
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
    std::perror("tf_agent_thread_limit: becoming the test's user");
    return 1;
  }
  // A thread started and joined first, so that threads a runtime starts beside the first one of
  // the process (ThreadSanitizer's own, for one) are there before the count.
  std::thread([] {}).join();
  as::TransportLimits limits;
  limits.max_jobs_in_flight = mode == "io" ? 1 : 4;
  const long may_start = mode == "io" ? 1 : 2;
  const long threads_before = tf::testing::thread_count(::getpid());
  const long tasks = tasks_of(::getuid());
  rlimit saved{};
  ::getrlimit(RLIMIT_NPROC, &saved);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(tasks + may_start);
  if (tasks < 1 || ::setrlimit(RLIMIT_NPROC, &low) != 0) {
    std::perror("tf_agent_thread_limit: the process limit");
    return 1;
  }
  as::Routes routes;
  routes.health = [] { return as::Reply::json(200, "{}"); };
  routes.v1_health = routes.health;
  std::string line;
  try {
    auto started = as::HttpTransport::start(as::BindAddress::loopback, 0, routes, limits);
    if (started) {
      line = "started";
      (*started)->stop();
    } else {
      line = "refused " + started.error().message();
    }
  } catch (const std::exception& e) {
    line = std::string("threw ") + e.what();
  }
  const long threads_after = tf::testing::thread_count(::getpid());
  // The leak check at the exit may need a thread of its own.
  ::setrlimit(RLIMIT_NPROC, &saved);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (threads_after != threads_before) {
    std::fprintf(stderr, "tf_agent_thread_limit: %ld threads before the start, %ld after\n", threads_before,
                 threads_after);
    return 2;
  }
  return 0;
}
