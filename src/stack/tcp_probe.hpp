#pragma once
// Readiness and squatter probes: one TCP connect, bounded in time.

#include <chrono>
#include <cstdint>
#include <string>

namespace tallowfinch::stack {

// Each connect attempt waits at most this long, so an unreachable host cannot stall start-up.
inline constexpr std::chrono::milliseconds kConnectTimeout{250};

// True when a TCP connection to (host, port) is established; each address that the host resolves
// to is tried in turn, each for at most `timeout`. The connection is closed at once.
bool tcp_connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = kConnectTimeout);

}  // namespace tallowfinch::stack
