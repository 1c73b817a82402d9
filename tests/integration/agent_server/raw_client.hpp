#pragma once
// Raw TCP clients for the agent server's tests: bounded sends and reads, the status and body of
// an answer read whole, and an attacker that keeps many connections from 127.0.0.1 (or a crowd of
// addresses beside it) in one state while others connect from 127.0.0.2 (the whole of 127/8
// reaches a loopback listener on Linux, so the server sees one client address for each).

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tf/testing/loopback.hpp"
#include "tf/unique_fd.hpp"

namespace agent_transport_test {

using namespace std::chrono_literals;

inline void set_timeouts(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes, or until a read waits longer than the socket's
// receive timeout.
inline std::string read_to_close(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The status and body of a whole HTTP/1.1 answer (0 and "" when there is none).
struct Answer {
  int status = 0;
  std::string body;
};

inline Answer parse_answer(const std::string& raw) {
  Answer out;
  const auto end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return out;
  out.status = std::stoi(raw.substr(9, 3));
  out.body = raw.substr(end + 4);
  return out;
}

inline std::string run_head(std::string_view extra) {
  return "POST /v1/run HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + std::string(extra) + "\r\n";
}

inline constexpr const char* kAttacker = "127.0.0.1";
inline constexpr const char* kOther = "127.0.0.2";

// Whether the server has closed the connection for good (without waiting); what it sent is
// dropped. A connection on which the server only stopped sending (a refusal that lingers to drop
// the rest of the body) reads as ended too, so it is poked with a byte: a closed one answers with
// a reset, which the next call sees.
inline bool server_closed(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    return ::send(fd, " ", 1, MSG_NOSIGNAL) < 0;
  }
}

// One answer on a kept-alive connection, read as far as its Content-Length says; "" when the
// server closed the connection or a read waited longer than the socket's receive timeout.
inline std::string exchange(int fd, const std::string& request) {
  if (!send_all(fd, request)) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    const auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto length_at = out.find("Content-Length: ");
      const std::size_t length =
          length_at == std::string::npos || length_at > end ? 0 : std::stoul(out.substr(length_at + 16));
      if (out.size() >= end + 4 + length) return out;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// `count` client addresses of 127/8 other than 127.0.0.2: 127.0.0.1, then 127.0.0.3 onwards.
inline std::vector<std::string> crowd(int count) {
  std::vector<std::string> out{kAttacker};
  for (int i = 3; static_cast<int>(out.size()) < count; ++i) out.push_back("127.0.0." + std::to_string(i));
  return out;
}

// One request from `from` on a connection of its own, read until the server closes it; the read
// gives up after `deadline` without a byte.
inline std::string from_other_address(std::string_view from, std::uint16_t port, const std::string& request,
                                      std::chrono::seconds deadline) {
  auto fd = tf::testing::connect_loopback_from(from, port);
  if (!fd.valid()) return "(no connection)";
  set_timeouts(fd.get(), deadline);
  if (!send_all(fd.get(), request)) return "(not sent)";
  return read_to_close(fd.get());
}

// The same from 127.0.0.2.
inline std::string from_other(std::uint16_t port, const std::string& request, std::chrono::seconds deadline) {
  return from_other_address(kOther, port, request, deadline);
}

// Connections from 127.0.0.1, or `connections` from each address of a crowd, kept in one state:
// each round re-opens the ones the server closed (`open` brings a new one into the state) and
// feeds the live ones (`feed`, when given).
class Attacker {
 public:
  struct Moves {
    int connections;
    std::function<void(int fd)> open;
    std::function<void(int fd)> feed;
  };

  Attacker(std::uint16_t port, Moves moves, std::vector<std::string> from = {kAttacker})
      : port_(port), moves_(std::move(moves)), from_(std::move(from)) {
    fds_.resize(static_cast<std::size_t>(moves_.connections) * from_.size());
    round();
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!cv_.wait_for(lock, 200ms, [this] { return stop_; })) {
        lock.unlock();
        round();
        lock.lock();
        ++rounds_;
        cv_.notify_all();
      }
    });
  }
  ~Attacker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Waits until `n` more rounds have run, so the probes below meet the attack in full.
  bool wait_rounds(int n) {
    std::unique_lock lock(mutex_);
    const int target = rounds_ + n;
    return cv_.wait_for(lock, 60s, [&] { return rounds_ >= target; });
  }

 private:
  void round() {
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      auto& fd = fds_[i];
      if (fd.valid() && !server_closed(fd.get())) {
        if (moves_.feed) moves_.feed(fd.get());
        continue;
      }
      fd = tf::testing::connect_loopback_from(from_[i % from_.size()], port_);
      if (fd.valid()) moves_.open(fd.get());
    }
  }

  std::uint16_t port_;
  Moves moves_;
  std::vector<std::string> from_;
  std::vector<tf::UniqueFd> fds_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  int rounds_ = 0;
  std::thread thread_;
};

inline void send_quietly(int fd, std::string_view bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// A crowd's connections, each always inside a fresh head: the head is completed every round and
// the next one begun in the same write, so it holds a head begun less than a round ago.
inline Attacker::Moves fresh_heads(int connections) {
  static const std::string partial_head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  return Attacker::Moves{connections, [](int fd) { send_quietly(fd, partial_head); },
                         [](int fd) { send_quietly(fd, "\r\n" + partial_head); }};
}

// A crowd's connections, each an upload that stalls after its first body byte.
inline Attacker::Moves stalled_uploads(int connections) {
  return Attacker::Moves{connections, [](int fd) { send_quietly(fd, run_head("Content-Length: 1000\r\n") + "{"); },
                         nullptr};
}

}  // namespace agent_transport_test
