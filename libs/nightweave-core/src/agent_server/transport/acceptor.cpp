// The acceptor: binds, accepts, backs off when descriptors or memory run out and makes room when
// connections run short; and the I/O thread's loop, which serves on past one connection's failure
// and, past a failure of its own, ends serving with a line and a closed listener.

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "tf/diag.hpp"
#include "transport.hpp"

namespace nightweave_core::agent_server::transport {
namespace {

// Accepting failed for want of descriptors or memory: trying again at once would only spin.
bool is_resource_error(const beast::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

}  // namespace

tf::Result<std::uint16_t, std::error_code> Transport::bind(BindAddress address, std::uint16_t port) {
  boost::system::error_code ec;
  const auto ip = address == BindAddress::loopback ? net::ip::address_v4::loopback() : net::ip::address_v4::any();
  const tcp::endpoint endpoint(ip, port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor_.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return tf::err(std::error_code(ec.value(), std::system_category()));
  }
  port_ = local.port();
  return port_;
}

tf::Status<std::error_code> Transport::run() {
  fit_cap_to_descriptors();
  auto pool_started = pool_.start();
  if (!pool_started) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return pool_started;
  }
  try {
    io_thread_ = start_thread_([self = shared_from_this()] { self->serve(); });
  } catch (const std::system_error& e) {
    // No thread serves: the pool's threads end (no job reached them), the listener closes, and
    // nothing was queued that could wait for the I/O thread.
    pool_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return tf::err(e.code());
  }
  net::post(ioc_, [self = shared_from_this()] {
    const LoopStep step(*self);
    self->accept();
  });
  return tf::Unit{};
}

void Transport::serve() {
  for (;;) {
    loop_failed_ = false;
    try {
      ioc_.run();
      // The stop holds the loop until its end: it runs out of work only then.
      if (!stop_requested_.load() && serving_.load()) end_serving("the loop ran out of work");
      return;
    } catch (const std::exception& e) {
      loop_failure(e.what());
    } catch (...) {
      loop_failure("an unknown failure");
    }
    // The loop runs on: after a connection's failure it serves the others; after its own, it only
    // lets the stop's steps and the answers that can no longer be written run out.
  }
}

void Transport::loop_failure(const char* what) noexcept {
  if (!loop_failed_) {
    connection_failed(what);
  } else if (serving_.load()) {
    end_serving(what);
  } else {
    lines_.step_after_end_failed.log("agent server: a step after serving ended failed ({})", what);
  }
}

void Transport::connection_failed(const char* what) noexcept {
  // The failure unwound the handler that held the connection: it was dropped (and gave back what it
  // held) unless something else still holds it, which ends it in its own time.
  const std::size_t dropped = std::exchange(abandoned_, 0);
  lines_.connection_failed.line([&] {
    const std::string peer = dropped == 0 ? std::string("an unknown address") : abandoned_peer_.to_string();
    return fmt::format(
        "agent server: serving a connection from {} failed ({}); that connection is closed and the others are "
        "served on",
        peer, what);
  });
}

void Transport::end_serving(const char* why) noexcept {
  serving_.store(false);
  lines_.serving_ended.log("agent server: serving ended ({}); the listener is closed and callers are refused", why);
  draining_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  try {
    close_all();
  } catch (...) {
    // Closing is best done whole, but the listener is closed already.
  }
  {
    std::lock_guard lock(answers_mutex_);
    ended_ = true;
  }
  answers_cv_.notify_all();
  // Their connections are closed, so no answer can be written: the jobs in flight end now,
  // booking nothing.
  cancel_jobs();
  if (routes_.serving_ended) {
    try {
      routes_.serving_ended();
    } catch (...) {
      lines_.end_note_failed.log("agent server: the note that serving ended failed");
    }
  }
}

void Transport::accept() {
  acceptor_.async_accept(ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    self->on_accept(ec, std::move(socket));
  });
}

void Transport::on_accept(beast::error_code ec, tcp::socket socket) {
  const LoopStep step(*this);
  if (ec == net::error::operation_aborted || !acceptor_.is_open() || draining_) return;
  if (faults_.accepted) faults_.accepted();
  if (ec) {
    if (!is_resource_error(ec)) {
      accept();
      return;
    }
    // Out of descriptors or memory: a connection of the address holding the most makes room,
    // else wait a moment.
    if (give_way_at_cap(0)) {
      accept();
      return;
    }
    backoff_.expires_after(limits_.accept_backoff);
    backoff_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
      const LoopStep step(*self);
      if (!wait_ec && self->acceptor_.is_open() && !self->draining_) self->accept();
    });
    return;
  }
  std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  beast::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec).address();
  try {
    start_connection(std::move(socket), peer, peer_ec);
  } catch (const std::exception& e) {
    // The newcomer's own failure (no memory for it, say): it is closed and given back, and the
    // loop accepts on.
    connection_failed(e.what());
  } catch (...) {
    connection_failed("an unknown failure");
  }
  accept();
}

void Transport::start_connection(tcp::socket socket, const net::ip::address& peer, const beast::error_code& peer_ec) {
  if (peer_ec || !admit_connection(peer)) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  std::shared_ptr<Session> session;
  try {
    session = std::make_shared<Session>(shared_from_this(), std::move(socket), peer);
  } catch (...) {
    // No session gives the count back: it is given back here (the socket closes with its owner).
    connection_abandoned(peer);
    connection_closed(peer);
    throw;
  }
  // From here a failure drops the session, whose destructor closes it and gives back its count.
  sessions_.push_back(session);
  if (faults_.connection_start) faults_.connection_start();
  session->start();
}

}  // namespace nightweave_core::agent_server::transport
