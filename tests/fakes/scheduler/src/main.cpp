// The stand-in scheduler as a program, for tests that run the node's processes:
//   fake_scheduler [--port N] [--heartbeat-status CODE]
// Serves on 127.0.0.1 until SIGTERM or SIGINT. Prints "listening on PORT" once it serves.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tf_fakes/scheduler.hpp"
#include "tf_fakes/stop_signals.hpp"

namespace {

int usage() {
  std::fputs("usage: fake_scheduler [--port N] [--heartbeat-status CODE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const tf_fakes::StopSignals stop;  // before any thread starts

  std::uint16_t port = 0;
  int heartbeat_status = 200;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--port") {
      port = static_cast<std::uint16_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (args[i] == "--heartbeat-status") {
      heartbeat_status = std::atoi(args[++i].c_str());
    } else {
      return usage();
    }
  }
  tf_fakes::FakeScheduler scheduler(port);
  scheduler.set_heartbeat_status(heartbeat_status);
  std::printf("listening on %u\n", scheduler.port());
  std::fflush(stdout);
  stop.wait();
  return 0;
}
