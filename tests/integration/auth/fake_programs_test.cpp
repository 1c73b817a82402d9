// The identity stand-ins as programs, as tests of the whole application start them.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tf/http.hpp"
#include "tf_fakes/test_ca.hpp"

// posix_spawn passes this environment to the child, so the SSL_CERT_FILE set below also reaches
// the provider spawned after it.
extern char** environ;

namespace {

struct Program {
  pid_t pid = -1;
  int port = 0;

  explicit Program(std::vector<std::string> argv) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the pipe's write end, and the read end is closed there.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    // posix_spawn takes non-const char pointers; these point into argv, which lives until the
    // constructor returns.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the read below sees end of file if the child exits
    // without printing.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    unsigned p = 0;
    // Blocks until the child prints its line; "--port 0" lets the program pick a port and report
    // it here.
    if (f && std::fscanf(f, "ready %u", &p) == 1) port = static_cast<int>(p);
    if (f) std::fclose(f);
  }
  ~Program() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    // Waiting for the child reaps it, so no zombie is left behind.
    waitpid(pid, &status, 0);
  }
};

tf::http::Request post(std::string url, std::string content_type, std::string body) {
  tf::http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  r.timeout = std::chrono::seconds(10);
  return r;
}

TEST(IdentityStandInPrograms, ServeTheirEndpoints) {
  Program service({FAKE_IDENTITY_SERVICE, "--port", "0", "--id-token", "tok"});
  ASSERT_GT(service.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port);
  auto session = tf::http::send(post(base + "/v1/auth/federated", "application/json", R"({"id_token":"tok"})"));
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_EQ(session->status, 200);
  EXPECT_NE(session->body.find("\"refresh_token\":\"refresh-1\""), std::string::npos);
  // A refresh token the service never issued is refused with 401.
  auto refused = tf::http::send(post(base + "/v1/auth/refresh", "application/json", R"({"refresh_token":"nope"})"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);

  tf_fakes::TestCa ca = tf_fakes::make_test_ca();
  // The CA's certificate is named for this process and, through environ, for the provider spawned
  // next.
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  Program provider({FAKE_IDENTITY_PROVIDER, "--port", "0", "--cert", ca.server_cert, "--key", ca.server_key});
  ASSERT_GT(provider.port, 0);
  tf::http::Request authorize;
  // The redirect URI carries the loopback callback address as a percent-encoded parameter, with an
  // S256 challenge and the state "s".
  authorize.url = "https://127.0.0.1:" + std::to_string(provider.port) +
                  "/authorize?response_type=code&client_id=Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u"
                  "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8902%2Fcallback&code_challenge="
                  "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&state=s";
  auto redirect = tf::http::send(authorize);
  ASSERT_TRUE(redirect.ok()) << redirect.error().message;
  // The provider answers by redirecting to that callback address with a code.
  EXPECT_EQ(redirect->status, 302);
  ASSERT_NE(redirect->header("Location"), nullptr);
  EXPECT_TRUE(redirect->header("Location")->starts_with("http://127.0.0.1:8902/callback?code="))
      << *redirect->header("Location");
  tf_fakes::remove_test_ca(ca);
}

}  // namespace
