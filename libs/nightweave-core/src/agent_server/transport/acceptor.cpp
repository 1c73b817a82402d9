// The acceptor: binds, accepts, backs off when descriptors or memory run out and makes room when
// connections run short; and the I/O thread's loop, which serves on past one connection's failure
// and past a shortage of memory anywhere in it, always with an accept outstanding or coming after
// the back-off, and, past any other failure of its own, ends serving with a line and a closed
// listener.

#include <cerrno>
#include <memory>
#include <new>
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

// A failure for want of memory, as the system reports it.
bool is_shortage(const std::error_code& ec) {
  return ec == std::errc::not_enough_memory || ec == std::errc::no_buffer_space;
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
  std::error_code failed;
  io_thread_ = start_or_say(
      start_thread_, [self = shared_from_this()] { self->serve(); },
      [&failed](const char*, std::error_code code) { failed = code; });
  if (failed) {
    // No thread serves: the pool's threads end (no job reached them), the listener closes, and
    // nothing was queued that could wait for the I/O thread.
    pool_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return tf::err(failed);
  }
  // The I/O thread arms the first accept as it begins.
  return tf::Unit{};
}

void Transport::serve() {
  for (;;) {
    loop_failed_ = false;
    try {
      if (std::exchange(back_off_, false)) {
        // A moment for memory to come back, serving the connections meanwhile (a stop's steps
        // among them); nothing is armed for it, so nothing can fail to be.
        ioc_.run_for(limits_.accept_backoff);
      }
      resume_accepting();
      ioc_.run();
      // The stop holds the loop until its end: it runs out of work only then.
      if (!stop_requested_.load() && serving_.load()) end_serving("the loop ran out of work");
      return;
    } catch (const std::bad_alloc& e) {
      loop_failure(e.what(), true);
    } catch (const std::system_error& e) {
      loop_failure(e.what(), is_shortage(e.code()));
    } catch (const std::exception& e) {
      loop_failure(e.what(), false);
    } catch (...) {
      loop_failure("an unknown failure", false);
    }
    // The loop runs on: after a connection's failure or a shortage it serves the others and
    // accepts on; after any other failure of its own, it only lets the stop's steps and the answers
    // that can no longer be written run out.
  }
}

void Transport::loop_failure(const char* what, bool shortage) noexcept {
  const bool accept_lost = std::exchange(accept_lost_, false);
  if (loop_failed_ && !serving_.load()) {
    lines_.step_after_end_failed.log("agent server: a step after serving ended failed ({})", what);
    return;
  }
  // A stop's steps that fail are not resumed: ending serving closes what they would have.
  if (loop_failed_ && (!shortage || draining_)) {
    end_serving(what);
    return;
  }
  if (loop_failed_) {
    lines_.loop_short_of_memory.log(
        "agent server: a step of the serving loop could not get memory ({}); serving goes on and accepting resumes "
        "after a moment",
        what);
  } else if (accept_lost) {
    lines_.accept_failed.log(
        "agent server: a connection could not be accepted ({}); it is closed and accepting resumes after a moment",
        what);
  } else {
    connection_failed(what);
  }
  // Whatever failed, an accept is outstanding or comes after the back-off.
  if (serving_.load() && !draining_ && !accepting_ && !backoff_waiting_) back_off_ = true;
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

void Transport::resume_accepting() {
  const LoopStep step(*this);
  if (accepting_ || backoff_waiting_ || draining_ || !serving_.load() || !acceptor_.is_open()) return;
  accept();
}

void Transport::accept() {
  if (faults_.accept_arming) faults_.accept_arming();
  // The operation is made in the accept's room: arming asks the heap for nothing.
  acceptor_.async_accept(ioc_, AcceptHandler(shared_from_this(), &accept_room_));
  accepting_ = true;
}

void Transport::AcceptHandler::operator()(beast::error_code ec, tcp::socket socket) {
  // Until it is taken, a failure here drops this handler unrun, as the loop's own does as it sets
  // up the accepted socket.
  if (self->faults_.socket_setup) self->faults_.socket_setup();
  const std::shared_ptr<Transport> t = std::move(self);
  t->accepting_ = false;
  t->on_accept(ec, std::move(socket));
}

void Transport::BackoffHandler::operator()(beast::error_code ec) {
  const std::shared_ptr<Transport> t = std::move(self);
  t->backoff_waiting_ = false;
  if (!ec) t->resume_accepting();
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
    backoff_.async_wait(BackoffHandler(shared_from_this(), &backoff_room_));
    backoff_waiting_ = true;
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
