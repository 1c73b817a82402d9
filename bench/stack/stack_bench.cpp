// Whole-process timings of the stack: from launching the application (TF_STACK_ONLY=1) to
// "composition-state -> ENGINE_READY", and from SIGTERM to its exit with every member stopped.
// The floor: a minimal program that starts the same four stand-in members from the same bundle,
// connects to each port in the same order, and stops them all in parallel (TERM to each group,
// then reaping). Rounds alternate between the two; the report gives medians and ratios.
//
// The fixed ports need a private network namespace: run it under scripts/netns-run.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bundle_fixture.hpp"
#include "pidns_main.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Timing {
  double start_ms;
  double stop_ms;
};

Timing app_round(int round) {
  tf::testing::BundleFixture fx({.main_binary = TF_APP_PATH});
  fs::path home = fx.root() / "home";
  fs::create_directories(home);
  fs::path log = fx.root() / "app.log";
  tf::platform::SpawnOptions options;
  options.program = fx.main_binary();
  options.env = {{"HOME", home.string()},
                 {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                 {"TF_STACK_ONLY", "1"}};
  options.clear_env = true;
  options.stderr_append = log;  // a fresh file in the fixture

  auto start = Clock::now();
  auto child = tf::platform::spawn(options);
  if (!child) {
    std::fprintf(stderr, "round %d: the application did not start: %s\n", round, child.error().display().c_str());
    std::exit(1);
  }
  while (tf::testing::read_file(log).find("composition-state -> ENGINE_READY") == std::string::npos) {
    if (ms_since(start) > 120000) {
      std::fprintf(stderr, "round %d: the stack did not get ready:\n%s\n", round, tf::testing::read_file(log).c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Timing t{ms_since(start), 0};
  auto stop = Clock::now();
  ::kill(child->pid(), SIGTERM);
  (void)child->wait();
  t.stop_ms = ms_since(stop);
  return t;
}

Timing floor_round() {
  tf::testing::BundleFixture fx;
  auto free_port = [] { return tf::testing::bind_loopback().port; };
  struct Member {
    fs::path exe;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::uint16_t port;
  };
  std::uint16_t ollama_port = free_port();
  std::vector<Member> members{
      {fx.ollama(), {"serve"}, {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(ollama_port)}}, ollama_port},
      {fx.engine(), {"scheduler"}, {}, 9000},
      {fx.engine(), {"node"}, {}, 9100},
      {fx.engine(), {"8901"}, {}, 8901},
  };
  std::vector<tf::platform::Child> children;
  auto start = Clock::now();
  for (const auto& m : members) {
    tf::platform::SpawnOptions options;
    options.program = m.exe;
    options.args = m.args;
    options.env = m.env;
    options.new_process_group = true;
    auto child = tf::platform::spawn(options);
    if (!child) std::exit(1);
    children.push_back(std::move(child).value());
    while (!tf::testing::listening(m.port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Timing t{ms_since(start), 0};
  auto stop = Clock::now();
  for (auto& c : children) tf::platform::signal_process_group(c.pid(), SIGTERM);
  for (auto& c : children) (void)c.wait();
  t.stop_ms = ms_since(stop);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(int rounds) {
  std::vector<double> app_start, app_stop, floor_start, floor_stop;
  for (int r = 0; r < rounds; ++r) {
    Timing f = floor_round();
    Timing a = app_round(r);
    floor_start.push_back(f.start_ms);
    floor_stop.push_back(f.stop_ms);
    app_start.push_back(a.start_ms);
    app_stop.push_back(a.stop_ms);
  }
  std::printf("rounds: %d (medians)\n", rounds);
  std::printf("launch to ENGINE_READY: app %.1f ms, floor %.1f ms, ratio %.2f\n", median(app_start),
              median(floor_start), median(app_start) / median(floor_start));
  std::printf("stack stop:             app %.1f ms, floor %.1f ms, ratio %.2f\n", median(app_stop), median(floor_stop),
              median(app_stop) / median(floor_stop));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return tf::testing::run_in_private_pid_namespace(argc, argv, [&] { return run(rounds); });
}
