// Starts the agent transport where one of its threads cannot start, for the transport's tests.
//
//   tf_agent_thread_limit io|pool
//
// Runs as an unprivileged user (nobody, when started as root, since the thread limit does not
// bind root) under a process limit that lets some threads start and no more: with `io`, the job
// pool's one thread and not the I/O thread; with `pool`, two of the job pool's four threads.
// Writes "refused <message>" as its first line when the start answered an error, "started" when
// it served (it stops at once then), and exits once the start has come back: 0 when the process
// then has as many threads as before the start, 2 when a thread of the start is left.

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <thread>

#include "nightweave_core/agent_server/http_transport.hpp"

namespace {

namespace as = nightweave_core::agent_server;

// This process's threads.
long own_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Tasks (threads of every process) that run as `uid`: what the process limit counts.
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
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "io" && mode != "pool") {
    std::fprintf(stderr, "usage: tf_agent_thread_limit io|pool\n");
    return 1;
  }
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                           ::setresuid(kNobody, kNobody, kNobody) != 0)) {
    std::perror("tf_agent_thread_limit: becoming nobody");
    return 1;
  }
  // A thread started and joined first, so that threads a runtime starts beside the first one of
  // the process (ThreadSanitizer's own, for one) are there before the count.
  std::thread([] {}).join();
  as::TransportLimits limits;
  limits.max_jobs_in_flight = mode == "io" ? 1 : 4;
  const long may_start = mode == "io" ? 1 : 2;
  const long threads_before = own_threads();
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
  const long threads_after = own_threads();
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
