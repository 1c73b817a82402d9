// The acceptor: binds, accepts, backs off when descriptors or memory run out and makes room when
// connections run short.

#include <cerrno>
#include <system_error>
#include <utility>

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
    io_thread_ = start_thread_([self = shared_from_this()] {
      try {
        self->ioc_.run();
      } catch (...) {
        // Serving ended with an error: the task ends without a line.
      }
    });
  } catch (const std::system_error& e) {
    // No thread serves: the pool's threads end (no job reached them), the listener closes, and
    // nothing was queued that could wait for the I/O thread.
    pool_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return tf::err(e.code());
  }
  net::post(ioc_, [self = shared_from_this()] { self->accept(); });
  return tf::Unit{};
}

void Transport::accept() {
  acceptor_.async_accept(ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    self->on_accept(ec, std::move(socket));
  });
}

void Transport::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open() || draining_) return;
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
      if (!wait_ec && self->acceptor_.is_open() && !self->draining_) self->accept();
    });
    return;
  }
  std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  beast::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec).address();
  if (peer_ec || !admit_connection(peer)) {
    beast::error_code ignored;
    socket.close(ignored);
    accept();
    return;
  }
  auto session = std::make_shared<Session>(shared_from_this(), std::move(socket), peer);
  sessions_.push_back(session);
  session->start();
  accept();
}

}  // namespace nightweave_core::agent_server::transport
