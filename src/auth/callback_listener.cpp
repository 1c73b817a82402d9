/*
 * Serves the browser's sign-in redirect on a loopback port until one request for "/callback"
 * decides the result or the bound passes. bind_first_free makes the acceptor. serve runs run_wait
 * on the listener's own io_context on the calling thread, then destroys that context and its
 * acceptor. Inside run_wait every handler runs on that one thread and shares the locals outcome,
 * answering and open_connections by reference. finish records the first outcome and stops the
 * context, after which nothing more is served.
 */
#include "auth/callback_listener.hpp"

#include <array>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "auth/login_url.hpp"

namespace tallowfinch::auth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// One accepted socket with its read timer, request buffer and reply text. Handlers hold it by
// shared_ptr, so the buffer and the reply stay alive until the read and write that use them
// complete.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), read_timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer read_timer;
  std::array<char, 8192> buffer{};  // one read serves the request
  std::string reply;

  // Cancelling the timer makes its wait end with an error, so the timer's handler does not close
  // the socket again. Errors are ignored because the peer or the timer may already have closed it.
  void close() {
    error_code ignored;
    read_timer.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

using Kind = AuthError::Kind;
using Outcome = tf::Result<std::string, AuthError>;

Outcome failed(Kind kind, std::string detail = {}) { return tf::err(AuthError(kind, std::move(detail))); }

// Compares the target up to its first '?', or all of it when there is none. "/callback?code=a"
// matches; "/callback/x" and "/Callback" do not. No target means no match.
bool is_callback_path(const std::optional<std::string>& target) {
  if (!target) return false;
  return std::string_view(*target).substr(0, target->find('?')) == "/callback";
}

}  // namespace

// Content-Length is page.size(), the page's byte count, so each multi-byte UTF-8 character counts
// once per byte.
std::string callback_reply(std::string_view page) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

struct CallbackListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

std::uint16_t CallbackListener::port() const { return impl_->port; }

// Each port gets a new Impl, so an acceptor left half set up by a failed step is destroyed before
// the next port is tried. The first error skips the remaining steps for that port. An empty span
// yields login_ports_busy with an empty detail.
tf::Result<CallbackListener, AuthError> CallbackListener::bind_first_free(std::span<const std::uint16_t> ports) {
  for (std::uint16_t port : ports) {
    auto impl = std::make_unique<Impl>();
    error_code ec;
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    impl->port = port;
    return CallbackListener(std::move(impl));
  }
  return tf::err(AuthError(Kind::login_ports_busy, fmt::format("{}", fmt::join(ports, ", "))));
}

tf::Result<std::string, AuthError> CallbackListener::serve(std::string_view expected_state,
                                                           const CallbackLimits& limits) {
  // run_wait returns only after its io_context has stopped. The reset that follows leaves impl_
  // null, so neither port() nor serve may be called afterwards.
  Outcome result = run_wait(expected_state, limits);
  // Release the port and every connection now, whatever the outcome.
  impl_.reset();
  return result;
}

tf::Result<std::string, AuthError> CallbackListener::run_wait(std::string_view expected_state,
                                                              const CallbackLimits& limits) {
  asio::io_context& io = impl_->io;
  tcp::acceptor& acceptor = impl_->acceptor;
  std::optional<Outcome> outcome;    // decided; the wait is over
  std::optional<Outcome> answering;  // a callback is being answered
  // Counts accepted connections not yet closed by a read failure or a finished 404. A callback
  // connection is never subtracted, because its answer ends the wait.
  std::size_t open_connections = 0;

  // Only the first outcome counts. stop makes io.run return even with handlers still pending.
  auto finish = [&](Outcome r) {
    if (!outcome) outcome = std::move(r);
    io.stop();
  };

  // Keeps the context busy until the bound passes. When it is cancelled at the end, its handler
  // sees an error and returns.
  asio::steady_timer deadline(io, limits.bound);
  deadline.async_wait([&](error_code ec) {
    if (ec) return;
    // A callback whose answer is still being written has already decided the outcome.
    finish(answering ? std::move(*answering) : failed(Kind::login_timed_out));
  });

  // Called with the first chunk read. Only that chunk's first line is examined, so a request line
  // not complete in one read is judged on what arrived.
  auto on_request = [&](const std::shared_ptr<Connection>& conn, std::size_t n) {
    const std::string line = first_request_line(std::string_view(conn->buffer.data(), n));
    if (!is_callback_path(request_target(line))) {
      conn->reply = std::string(kNotFound);
      // Capturing conn keeps the reply alive for the write; any write error is ignored.
      asio::async_write(conn->socket, asio::buffer(conn->reply), [&, conn](error_code, std::size_t) {
        conn->close();
        --open_connections;
      });
      return;
    }
    auto query = parse_callback_query(line);
    // Malformed is checked before state, so a callback with no state is callback_malformed, not
    // state_mismatch.
    Outcome result = !query                                         ? failed(Kind::callback_malformed)
                     : !state_matches(expected_state, query->state) ? failed(Kind::state_mismatch)
                                                                    : Outcome(std::move(query->code));
    conn->reply = callback_reply(result.ok() ? kSuccessPage : kFailurePage);
    answering = std::move(result);
    // Closing the acceptor ends its pending accept with an error. That handler returns at once
    // because answering is set; without that check the error would become callback_not_accepted.
    acceptor.close();  // no further browser connection is served
    asio::async_write(conn->socket, asio::buffer(conn->reply), [&, conn](error_code, std::size_t) {
      conn->close();  // a failed or short write does not change the outcome
      finish(std::move(*answering));
    });
  };

  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](error_code ec, tcp::socket socket) {
      // Once a callback is being answered or an outcome is recorded, a completed accept is dropped
      // and its socket closes when destroyed.
      if (outcome || answering) return;
      if (ec) {
        finish(failed(Kind::callback_not_accepted, ec.message()));
        return;
      }
      // Rearmed before the limit check, so a refused connection does not stop accepting.
      accept_next();
      // Over the limit, the connection is closed without a reply.
      if (open_connections >= limits.max_open_connections) {
        error_code ignored;
        socket.close(ignored);
        return;
      }
      ++open_connections;
      auto conn = std::make_shared<Connection>(std::move(socket));
      conn->read_timer.expires_after(limits.read_limit);
      // The timer only closes the socket. The read then completes with an error, and the read
      // handler is what decrements open_connections.
      conn->read_timer.async_wait([conn](error_code timer_ec) {
        if (!timer_ec) conn->close();  // sent nothing in time: a preconnect, or a stalled peer
      });
      conn->socket.async_read_some(asio::buffer(conn->buffer), [&, conn](error_code read_ec, std::size_t n) {
        conn->read_timer.cancel();
        if (outcome || answering) return;
        // n == 0 is a peer that closed without sending anything.
        if (read_ec || n == 0) {
          conn->close();
          --open_connections;
          return;
        }
        on_request(conn, n);
      });
    });
  };

  accept_next();
  io.run();
  error_code ignored;
  acceptor.close(ignored);
  deadline.cancel();
  // With no recorded outcome, the wait counts as timed out.
  return outcome ? std::move(*outcome) : failed(Kind::login_timed_out);
}

}  // namespace tallowfinch::auth
