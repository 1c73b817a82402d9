/*
 * Resolves a host and port with getaddrinfo, then tries each resolved address in turn with a
 * non-blocking connect bounded by a timeout, and reports true at the first address that connects.
 * Resolution failure, socket failure, refusal and timeout all come out as false.
 */
#include "stack/tcp_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tf/unique_fd.hpp"

namespace tallowfinch::stack {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

bool connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, which is what lets the
  // wait below be bounded by the timeout.
  tf::UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The time left is recomputed on every pass, so a poll interrupted by a signal and retried
    // never stretches the total wait past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    // Writability only says the connect attempt finished; SO_ERROR tells whether it succeeded (0)
    // or failed, for example when refused.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    return error == 0;
  }
}

}  // namespace

bool tcp_connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw) != 0) return false;
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  // Each address gets its own full timeout, so a host that resolves to two unreachable addresses
  // can take about twice the timeout.
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (connect_one(*ai, timeout)) return true;
  }
  return false;
}

}  // namespace tallowfinch::stack
