// Holds idle connections to a port for the transport tests, from a process of its own so that
// they do not count against the test's descriptor limit.
//
//   tf_agent_idle_clients PORT COUNT
//
// Opens COUNT connections to 127.0.0.1:PORT that never send a byte, writes "connected N" (the
// connections made) as its first line, then waits until it is killed.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tf/testing/loopback.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tf_agent_idle_clients PORT COUNT\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const long count = std::strtol(argv[2], nullptr, 10);
  // The test that starts it runs under a low descriptor limit; this side needs its usual one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<tf::UniqueFd> held;
  for (long i = 0; i < count; ++i) {
    auto fd = tf::testing::connect_loopback(port);
    if (!fd) break;
    held.push_back(std::move(fd));
  }
  std::printf("connected %zu\n", held.size());
  std::fflush(stdout);
  for (;;) ::pause();
}
