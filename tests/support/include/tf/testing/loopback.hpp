#pragma once
// TCP on 127.0.0.1 for tests: is something listening, a connection to talk over, a socket of our
// own on a port, and one request-and-reply exchange.

#include <cstdint>
#include <string>
#include <string_view>

#include "tf/unique_fd.hpp"

namespace tf::testing {

// A connected socket to 127.0.0.1:port; not valid when nothing accepted the connection.
tf::UniqueFd connect_loopback(std::uint16_t port);

// The same from another address of 127/8 (the whole block is loopback on Linux), such as
// "127.0.0.2": the server sees a second client address. Not valid when `from` is no IPv4 address.
tf::UniqueFd connect_loopback_from(std::string_view from, std::uint16_t port);

// Something accepts TCP connections on 127.0.0.1:port (the connection is closed at once).
bool listening(std::uint16_t port);

struct LoopbackSocket {
  tf::UniqueFd fd;         // not valid when the port could not be bound (or listened on)
  std::uint16_t port = 0;  // the port actually bound
};

// A socket bound to 127.0.0.1:port (0: a free port the system picks) with SO_REUSEADDR, not yet
// listening: connections to it are refused until listen(2).
LoopbackSocket bind_loopback(std::uint16_t port = 0);

// The same, listening.
LoopbackSocket listen_loopback(std::uint16_t port = 0, int backlog = 16);

// Sends `request` to 127.0.0.1:port and returns everything read until the peer closes the
// connection; "(no connection)" when nothing accepted it.
std::string send_and_receive(std::uint16_t port, std::string_view request);

// Writes all of `bytes` on a connected TCP socket and returns once the peer has acknowledged them
// (nothing of them left in the send queue), so they are there for its next read: a hold point for
// a test whose next step must find them waiting. False when the write failed, the peer reset the
// connection (it had closed its socket: nothing written now reaches it), or no acknowledgement
// came within the bound of a wait (tf/testing/wait.hpp).
bool send_delivered(int fd, std::string_view bytes);

}  // namespace tf::testing
