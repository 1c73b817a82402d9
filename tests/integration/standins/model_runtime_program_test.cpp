// The stand-in model runtime as a program: it serves on the port it prints and its switches
// script the pulls.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "nightweave_core/model_manager/download.hpp"
#include "tf/http.hpp"
#include "tf/testing/child.hpp"

namespace {

namespace dl = nightweave_core::model_manager::download;

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    tf::platform::SpawnOptions options;
    options.program = TF_FAKE_MODEL_RUNTIME;
    options.args = std::move(args);
    auto started = tf::testing::start_child(std::move(options), true);
    if (!started) return;
    pid_ = started->pid;
    const std::string& out = started->first_line;
    // The prefix "listening on " is 13 characters, so substr(13) leaves the port digits:
    // "listening on 40123" gives 40123.
    if (out.starts_with("listening on ")) port_ = std::stoi(out.substr(13));
  }
  // SIGTERM and then waitpid reap the child, so no server outlives the test; this is skipped when
  // the start failed and pid_ is still -1.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(StandInProgram, ServesItsScriptedPulls) {
  // The test expects the tags list to hold only llama3.2:latest, a pull of "bad" to answer 404,
  // and the tags list to stay unchanged after pulls.
  Program p({"--tags", "llama3.2:latest", "--pull-for", "bad=404", "--static-tags"});
  ASSERT_GT(p.port(), 0);

  tf::http::Request version;
  version.url = p.base_url() + "/api/version";
  auto v = tf::http::send(version);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->status, 200);

  auto tags = dl::list_installed_models(p.base_url());
  ASSERT_TRUE(tags.ok());
  EXPECT_EQ(*tags, std::vector<std::string>{"llama3.2:latest"});

  dl::DownloadSession session;
  auto good = dl::download_missing_models(session, p.base_url(), {"llama3.2", "qwen2.5:1.5b"});
  ASSERT_TRUE(good.ok());
  // Both requested names come back as given, yet the tags list at the next line still shows only
  // the original tag.
  EXPECT_EQ(*good, (std::vector<std::string>{"llama3.2", "qwen2.5:1.5b"}));
  EXPECT_EQ(*dl::list_installed_models(p.base_url()), std::vector<std::string>{"llama3.2:latest"});  // static

  auto bad = dl::download_missing_models(session, p.base_url(), {"bad"});
  ASSERT_FALSE(bad.ok());
  // The error text carries the HTTP status number and its reason phrase.
  EXPECT_EQ(bad.error().display(), "ollama pull failed: status 404 Not Found");
}

}  // namespace
