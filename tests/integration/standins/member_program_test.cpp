// The stand-in member as a program on the tests' HTTP server: what each role answers, the
// engine's front page for a browser, and status 4 when its port is taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tf/http.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/http_server.hpp"

namespace {

// A port nothing holds once this returns.
std::uint16_t free_port() { return tf::testing::bind_loopback().port; }

tf::platform::Child start_member(const std::string& arg0, std::uint16_t port, const std::filesystem::path& log) {
  tf::platform::SpawnOptions options;
  options.program = TF_FAKE_MEMBER;
  options.arg0 = arg0;
  options.args = {std::to_string(port)};
  options.stderr_append = log;
  auto child = tf::platform::spawn(options);
  EXPECT_TRUE(child.ok()) << child.error().display();
  return std::move(*child);
}

// Builds a bare HTTP/1.1 GET, for example get("/x?q=1") gives "GET /x?q=1 HTTP/1.1\r\nHost:
// x\r\n\r\n". Each extra header must end in CRLF, because the blank line that closes the head
// follows it directly.
std::string get(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra_headers + "\r\n";
}

TEST(StandInMember, EachRoleAnswersAsTheStackExpects) {
  struct Case {
    std::string arg0;  // the role comes from the program's name
    std::string request;
    std::string status_line;
    std::string content_type;
    std::string body;  // the whole body, or a part of it for the page
  };
  const std::vector<Case> cases = {
      {"tf-engine", get("/x?q=1"), "HTTP/1.1 200 OK", "application/json", R"({"role":"engine","path":"/x?q=1"})"},
      {"tf-engine", get("/"), "HTTP/1.1 200 OK", "application/json", R"({"role":"engine","path":"/"})"},
      {"tf-engine", get("/", "Accept: text/html,*/*\r\n"), "HTTP/1.1 200 OK", "text/html; charset=utf-8",
       "<h1 id=cockpit>The cockpit</h1>"},
      {"fake_ollama", get("/", "Accept: text/html\r\n"), "HTTP/1.1 200 OK", "application/json",
       R"({"role":"ollama","path":"/"})"},
      {"fake_ollama", get("/api/version"), "HTTP/1.1 200 OK", "application/json", R"({"version":"0.0.0-fake"})"},
      {"fake_ollama", get("/api/tags"), "HTTP/1.1 200 OK", "application/json", R"({"models":[]})"},
      {"fake_ollama", "POST /api/pull HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 404 Not Found",
       "application/json", R"({"error":"pull model manifest: file does not exist"})"},
  };
  // One folder serves every case, so all members append to the same stderr.log.
  tf::testing::TempDir dir{"tf-member-test"};
  for (const auto& c : cases) {
    // Labels a failure with the role and the request line cut at its first CR, e.g. "tf-engine GET
    // /x?q=1 HTTP/1.1".
    SCOPED_TRACE(c.arg0 + " " + c.request.substr(0, c.request.find('\r')));
    const std::uint16_t port = free_port();
    auto member = start_member(c.arg0, port, dir.path() / "stderr.log");
    // Each case gets a fresh port and member, and no request is sent until that port accepts
    // connections.
    ASSERT_TRUE(tf::testing::eventually([&] { return tf::testing::listening(port); }));
    const std::string reply = tf::testing::send_and_receive(port, c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line + "\r\n")) << reply;
    // The CRLF on both sides makes this match a whole header line, not a prefix of a longer value.
    EXPECT_NE(reply.find("\r\nContent-Type: " + c.content_type + "\r\n"), std::string::npos) << reply;
    // The body begins after the first blank line; the +4 skips the four bytes of CRLFCRLF.
    const auto body_at = reply.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << reply;
    const std::string body = reply.substr(body_at + 4);
    // The page carries more than the expected fragment, so HTML is checked by containment while
    // JSON must match exactly.
    if (c.content_type.starts_with("text/html")) {
      EXPECT_NE(body.find(c.body), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(StandInMember, ATakenPortEndsItWithStatusFour) {
  tf::testing::TempDir dir{"tf-member-test"};
  // Keeping this listener open makes the member's own bind fail, so it ends by itself and wait()
  // returns.
  const auto held = tf::testing::listen_loopback();
  ASSERT_TRUE(held.fd.valid());
  auto member = start_member("tf-engine", held.port, dir.path() / "stderr.log");
  auto status = member.wait();
  ASSERT_TRUE(status.ok()) << status.error().display();
  // exited() rules out an end by a signal before the exit code is compared.
  ASSERT_TRUE(status->exited());
  EXPECT_EQ(status->code(), 4);
  EXPECT_NE(tf::testing::read_file(dir.path() / "stderr.log")
                .find("fake member engine: cannot listen on 127.0.0.1:" + std::to_string(held.port)),
            std::string::npos);
}

TEST(TestHttpServer, ServesOnTheHostItIsGiven) {
  // Port 0 lets the server pick a free port; authority and base_url must then show the given host
  // with that chosen port.
  tf_fakes::HttpServer server([](const tf_fakes::HttpRequest&) { return tf_fakes::HttpReply::json(200, "{}"); },
                              std::nullopt, 0, "127.0.0.2");
  EXPECT_EQ(server.authority(), "127.0.0.2:" + std::to_string(server.port()));
  EXPECT_EQ(server.base_url(), "http://127.0.0.2:" + std::to_string(server.port()));
  tf::http::Request request;
  request.url = server.base_url() + "/a";
  auto reply = tf::http::send(request);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(server.requests().size(), 1u);

  // A host name, an address with an octet above 255, and an empty string are each refused by the
  // constructor.
  for (const char* host : {"localhost", "127.0.0.300", ""}) {
    EXPECT_ANY_THROW(
        tf_fakes::HttpServer([](const tf_fakes::HttpRequest&) { return tf_fakes::HttpReply{}; }, std::nullopt, 0, host))
        << host;
  }
}

}  // namespace
