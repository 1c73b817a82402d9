// The stand-in model runtime as a program, for tests that run the stack's processes:
//   fake_model_runtime [--port N] [--tags a,b,...] [--pull SCRIPT] [--pull-for MODEL=SCRIPT]...
//                      [--tags-status CODE] [--static-tags] [--generate GSCRIPT] [--generate-delay-ms N]
//                      [--generate-hold-file PATH]
// SCRIPT is one of ok, 404, 500, error-line, garbage, truncated, stall; GSCRIPT one of ok, echo,
// 503-503-200, 404, no-response, slow (the slow reply waits --generate-delay-ms, default 3500). Serves on 127.0.0.1
// until SIGTERM or SIGINT. Prints "listening on PORT" once it serves. A generate request arriving while the hold file
// exists waits until it is removed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/stop_signals.hpp"

namespace {

std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    if (comma != 0) out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

int usage() {
  std::fputs(
      "usage: fake_model_runtime [--port N] [--tags a,b] [--pull SCRIPT] [--pull-for MODEL=SCRIPT] "
      "[--tags-status CODE] [--static-tags] [--generate GSCRIPT] [--generate-delay-ms N] "
      "[--generate-hold-file PATH]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const tf_fakes::StopSignals stop;  // before any thread starts

  std::uint16_t port = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      port = static_cast<std::uint16_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (args[i] == "--static-tags" || args[i] == "--tags" || args[i] == "--pull" || args[i] == "--pull-for" ||
               args[i] == "--tags-status" || args[i] == "--generate" || args[i] == "--generate-delay-ms" ||
               args[i] == "--generate-hold-file") {
      if (args[i] != "--static-tags") ++i;
    } else {
      return usage();
    }
  }
  tf_fakes::FakeModelRuntime runtime(port);
  std::optional<tf_fakes::GenerateScript> generate;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--port") {
      ++i;
    } else if (a == "--static-tags") {
      runtime.set_tags_follow_pulls(false);
    } else if (i + 1 >= args.size()) {
      return usage();
    } else if (a == "--tags") {
      runtime.set_tags(split_commas(args[++i]));
    } else if (a == "--tags-status") {
      runtime.set_tags_status(std::atoi(args[++i].c_str()));
    } else if (a == "--generate") {
      generate = tf_fakes::generate_script_from_name(args[++i]);
      if (!generate) return usage();
    } else if (a == "--generate-hold-file") {
      runtime.set_generate_hold_file(args[++i]);
    } else if (a == "--generate-delay-ms") {
      runtime.set_generate_delay(std::chrono::milliseconds(std::strtoul(args[++i].c_str(), nullptr, 10)));
    } else if (a == "--pull") {
      auto script = tf_fakes::pull_script_from_name(args[++i]);
      if (!script) return usage();
      runtime.set_pull_script(*script);
    } else if (a == "--pull-for") {
      const std::string& spec = args[++i];
      const auto eq = spec.rfind('=');
      auto script = eq == std::string::npos ? std::nullopt : tf_fakes::pull_script_from_name(spec.substr(eq + 1));
      if (!script) return usage();
      runtime.set_pull_script(spec.substr(0, eq), *script);
    }
  }
  if (generate) runtime.set_generate_script(*generate);
  std::printf("listening on %u\n", runtime.port());
  std::fflush(stdout);
  stop.wait();
  return 0;
}
