/*
 * Serves fixed pages over TCP on 127.0.0.1. The constructor binds the port and starts one
 * accepting thread; it gives each accepted connection its own worker thread, which reads the
 * request head, records the path, waits out the page's delay and writes one 200 reply before
 * closing. Every loop checks the shared `stopping_` flag at least every 50 ms, so the destructor
 * sets it, joins the accepting thread and then the workers, and closes the listener last.
 */
#include "tf/testing/loopback_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tf/testing/loopback.hpp"

namespace tf::testing {

LoopbackServer::LoopbackServer(unsigned short port, std::map<std::string, Page> pages, std::string fallback)
    : pages_(std::move(pages)), fallback_(std::move(fallback)) {
  auto bound = tf::testing::listen_loopback(port, 64);
  if (!bound.fd) {
    std::perror("loopback server");
    std::abort();
  }
  listener_ = bound.fd.release();
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  // The accepting thread is the only one that adds to `workers_`, so it must have ended before
  // that list is walked.
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listener_);
}

std::vector<std::string> LoopbackServer::requested_paths() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void LoopbackServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { answer(fd); });
  }
}

void LoopbackServer::answer(int fd) {
  std::string request;
  char buffer[4096];
  // Reads only until the blank line that ends the head; any body is ignored. End of input or a
  // stop ends the read early.
  while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string path = "/";
  // The path is the target between the first two spaces: "GET /a?b=1 HTTP/1.1" gives "/a?b=1",
  // then "/a" below. An empty request keeps "/".
  if (auto sp = request.find(' '); sp != std::string::npos) {
    auto end = request.find(' ', sp + 1);
    path = request.substr(sp + 1, end - sp - 1);
  }
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  {
    std::lock_guard lock(mutex_);
    requested_.push_back(path);
  }
  std::string body = fallback_;
  if (auto it = pages_.find(path); it != pages_.end()) {
    // Sleeps in 10 ms steps so a stop cuts the delay short.
    auto until = std::chrono::steady_clock::now() + it->second.delay;
    while (std::chrono::steady_clock::now() < until && !stopping_)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    body = it->second.body;
  }
  std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view left = response;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace tf::testing
