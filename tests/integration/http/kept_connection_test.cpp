// A kept connection that got bytes nobody asked for, or lost its peer, while it waited: the client
// is no longer reusable, and the next request goes on a new connection and gets its own answer. A
// quiet connection is kept for the next request. What the client tells its
// caller about it (bytes waiting, which connection an exchange went over, a dropped connection) is
// what a caller that checks its replies builds on.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tf/http.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/unique_fd.hpp"

namespace {

std::string reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers each GET with "answer to PATH", one connection at a time, keeping it alive. Between
// requests the test may write on the connection last served, or close it.
class RawServer {
 public:
  RawServer() : listener_(tf::testing::listen_loopback()) {
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(listener_.port) + path; }
  // Writes on the connection last served; returns once the client has the bytes.
  bool write_now(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    return current_ >= 0 && tf::testing::send_delivered(current_, bytes);
  }
  // Closes the connection last served; returns once the client has the end of it.
  bool close_now() {
    std::lock_guard lock(mutex_);
    if (current_ < 0) return false;
    ::shutdown(current_, SHUT_WR);
    return tf::testing::send_delivered(current_, "");
  }
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void run() {
    for (;;) {
      tf::UniqueFd fd(::accept(listener_.fd.get(), nullptr, nullptr));
      if (!fd.valid()) return;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        ++accepted_;
        current_ = fd.get();
      }
      serve(fd.get());
      std::lock_guard lock(mutex_);
      current_ = -1;
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[2048];
    for (;;) {
      std::size_t end = 0;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      const std::size_t path_at = buffer.find(' ') + 1;
      const std::string path = buffer.substr(path_at, buffer.find(' ', path_at) - path_at);
      buffer.erase(0, end + 4);
      std::lock_guard lock(mutex_);
      if (!tf::testing::send_delivered(fd, reply("answer to " + path))) return;
    }
  }

  tf::testing::LoopbackSocket listener_;
  mutable std::mutex mutex_;
  int current_ = -1;
  std::size_t accepted_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

tf::http::Request get(const std::string& url) {
  tf::http::Request r;
  r.url = url;
  return r;
}

struct Case {
  std::string name;
  // What happens to the connection while it waits after the first exchange; false: it failed.
  std::function<bool(RawServer&)> meanwhile;
  bool reusable;
  bool unasked_bytes;       // then
  std::size_t connections;  // after the second exchange
};

std::vector<Case> cases() {
  return {
      {"nothing", [](RawServer&) { return true; }, true, false, 1},
      {"a stray reply", [](RawServer& s) { return s.write_now(reply("answer to /first")); }, false, true, 2},
      {"half a stray reply", [](RawServer& s) { return s.write_now("HTTP/1.1 200 OK\r\nContent-Le"); }, false, true, 2},
      {"the peer closed it", [](RawServer& s) { return s.close_now(); }, false, false, 2},
  };
}

TEST(HttpKeptConnection, AClientWhoseConnectionGotBytesOrLostItsPeerStartsAfresh) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    RawServer server;
    tf::http::Client client;
    auto first = client.send(get(server.url("/first")));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->body, "answer to /first");
    EXPECT_TRUE(client.last_on_new_connection());
    const std::uint64_t first_connection = client.connection();
    ASSERT_TRUE(c.meanwhile(server));
    EXPECT_EQ(client.reusable(), c.reusable);
    EXPECT_EQ(client.unasked_bytes(), c.unasked_bytes);
    auto second = client.send(get(server.url("/second")));
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->body, "answer to /second");
    EXPECT_TRUE(client.reusable());
    EXPECT_EQ(server.accepted(), c.connections);
    // The second exchange tells whether it went over the first one's connection.
    EXPECT_EQ(client.connection() == first_connection, c.connections == 1);
    EXPECT_EQ(client.last_on_new_connection(), c.connections == 2);
  }
}

// A caller that finds a reply not of the shape it asked for drops the connection: the client is
// not reusable, and its next exchange goes over a new connection, named anew.
TEST(HttpKeptConnection, ADroppedConnectionIsNotUsedAgain) {
  RawServer server;
  tf::http::Client client;
  ASSERT_TRUE(client.send(get(server.url("/first"))).ok());
  const std::uint64_t dropped = client.connection();
  client.drop();
  EXPECT_FALSE(client.reusable());
  EXPECT_NE(client.connection(), dropped);
  auto again = client.send(get(server.url("/again")));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->body, "answer to /again");
  EXPECT_TRUE(client.last_on_new_connection());
  EXPECT_TRUE(client.reusable());
  EXPECT_EQ(server.accepted(), 2u);
}

}  // namespace
