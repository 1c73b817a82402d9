// The control-plane stand-in as a program, for tests that drive the whole application:
//   fake_control_plane [--port N] [--scheduler-url URL]
// Serves on 127.0.0.1 until SIGTERM or SIGINT; prints "listening on PORT" once it serves.
// GET "/_standin/registrations" answers the accepted registrations as a JSON array of
// {"identity_jwt","product","ed25519_public_key"} objects.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mesh_fakes.hpp"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  std::uint16_t port = 0;
  std::string scheduler_url;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--port") port = static_cast<std::uint16_t>(std::strtoul(args[i + 1].c_str(), nullptr, 10));
    else if (args[i] == "--scheduler-url") scheduler_url = args[i + 1];
    else return 2;
  }
  tf_fakes::FakeControlPlane plane(port);
  plane.set_scheduler_url(scheduler_url);
  std::printf("listening on %u\n", plane.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
