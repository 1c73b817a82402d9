// Runs the identity provider or the identity service stand-in as a program, for tests that
// drive the whole application:
//   fake_identity_provider --port N --cert CHAIN --key KEY [--client-id ID] [--id-token T]
//   fake_identity_service  --port N [--cert CHAIN --key KEY] [--id-token T]
// Prints "ready PORT" once listening and serves until SIGTERM or SIGINT.

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "identity_fakes.hpp"
#include "tf_fakes/stop_signals.hpp"

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto arg = [&](const char* k, const char* fallback) { return args.count(k) ? args[k] : std::string(fallback); };
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(arg("--port", "0")));
  std::optional<tf_fakes::TlsFiles> tls;
  if (args.count("--cert")) tls = tf_fakes::TlsFiles{args["--cert"], args["--key"]};

  const tf_fakes::StopSignals stop;  // before any thread starts

#ifdef TF_FAKE_PROVIDER
  if (!tls) return 2;
  tf_fakes::FakeIdentityProvider fake(*tls, arg("--client-id", "Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u"),
                                      arg("--id-token", "id-token-of-the-user"), port);
#else
  tf_fakes::FakeIdentityService fake(arg("--id-token", "id-token-of-the-user"), tls, port);
#endif
  std::printf("ready %u\n", static_cast<unsigned>(fake.port()));
  std::fflush(stdout);
  stop.wait();
  return 0;
}
