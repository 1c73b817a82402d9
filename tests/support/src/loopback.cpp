#include "tf/testing/loopback.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "tf/testing/wait.hpp"

namespace tf::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The socket connected to 127.0.0.1:port, or not valid.
tf::UniqueFd connected(tf::UniqueFd fd, std::uint16_t port) {
  const sockaddr_in addr = loopback(port);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fd.reset();
  return fd;
}

}  // namespace

tf::UniqueFd connect_loopback(std::uint16_t port) {
  tf::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  return connected(std::move(fd), port);
}

tf::UniqueFd connect_loopback_from(std::string_view from, std::uint16_t port) {
  tf::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // The port is picked at the connect, as for any other outgoing connection.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (::inet_pton(AF_INET, std::string(from).c_str(), &source.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    fd.reset();
    return fd;
  }
  return connected(std::move(fd), port);
}

bool listening(std::uint16_t port) { return connect_loopback(port).valid(); }

LoopbackSocket bind_loopback(std::uint16_t port) {
  LoopbackSocket out;
  out.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.fd) return out;
  int one = 1;
  ::setsockopt(out.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  if (::bind(out.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.fd.reset();
    return out;
  }
  out.port = ntohs(addr.sin_port);
  return out;
}

LoopbackSocket listen_loopback(std::uint16_t port, int backlog) {
  LoopbackSocket out = bind_loopback(port);
  if (out.fd && ::listen(out.fd.get(), backlog) != 0) out.fd.reset();
  return out;
}

std::string send_and_receive(std::uint16_t port, std::string_view request) {
  tf::UniqueFd fd = connect_loopback(port);
  if (!fd) return "(no connection)";
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

bool send_delivered(int fd, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // Written is not yet readable on the other side: the loopback device may deliver later. A peer
  // that had closed its socket answers the bytes with a reset, after which they stay counted in the
  // send queue and are never delivered: that is a failure at once, not at the end of the wait.
  bool reset = false;
  const bool delivered = eventually([fd, &reset] {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE) reset = true;
    int queued = 0;
    return reset || (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0);
  });
  return delivered && !reset;
}

}  // namespace tf::testing
