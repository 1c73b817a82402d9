/*
 * A blocking HTTP/1.1 test server built on Boost.Asio and Beast, with optional TLS. The
 * constructor binds and starts an accept thread, and each accepted connection gets its own worker
 * thread. A worker parses a request, records it, calls the handler, then writes the reply: whole,
 * in delayed parts, chunked, truncated or not at all. Workers, open sockets, recorded requests and
 * the stopping flag share one mutex. stop() wakes and joins every thread. Gate lets a handler
 * block until a test opens it.
 */
#include "tf_fakes/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tf/http.hpp"

namespace tf_fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Drops the query. With no '?', find returns npos and the whole target is kept; "/a?b=1" gives
// "/a".
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

// Name matching ignores case and the first match wins. A missing header and an empty value both
// give "".
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
  }
  return {};
}

// Every reply gets the HTML headers. A path with no entry gets the fallback body with no delay.
Handler html_pages(std::map<std::string, Page, std::less<>> pages, std::string fallback) {
  return [pages = std::move(pages), fallback = std::move(fallback)](const HttpRequest& request) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    reply.body = fallback;
    if (auto it = pages.find(request.path()); it != pages.end()) {
      reply.body = it->second.body;
      reply.delay = it->second.delay;
    }
    return reply;
  };
}

HttpReply HttpReply::json(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

namespace {

// Whether the peer of a connected socket has closed its side or reset the connection.
bool peer_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // The zero timeout makes this a non-blocking check; a poll error or no event counts as still
  // connected.
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  // MSG_PEEK leaves the byte in the socket, so the request stream is not disturbed. 0 means an
  // orderly close; an error other than would-block means a reset.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

struct HttpServer::Impl {
  Handler handler;
  std::optional<asio::ssl::context> ssl;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::string host;  // as a URL writes it
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<std::thread> workers;
  // Workers whose connection is over, joined at the next accept so that a long-lived server
  // keeps no thread per connection it ever served.
  std::vector<std::thread::id> finished;
  // Kept so that stop() can shut these sockets down and unblock workers stuck in reads or writes.
  std::set<int> open_fds;
  std::vector<HttpRequest> received;
  std::size_t accepted = 0;
  // Read once when a connection starts, so set_keep_alive only affects connections accepted later.
  bool keep_alive = false;

  // Sleeps unless the server stops first; returns false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so a stop wakes the sleep early and yields false.
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Serves one request; true when the connection stays open for the next.
  template <class Stream>
  bool serve(Stream& stream, beast::flat_buffer& buffer, bool keep_alive) {
    bhttp::request_parser<bhttp::string_body> parser;
    // A larger body makes the read fail, which ends the connection without a reply.
    parser.body_limit(8 * 1024 * 1024);
    beast::error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    if (ec) return false;
    const auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = msg.body();
    {
      std::lock_guard lock(mutex);
      // The copy is recorded before client_gone is set and before the handler runs, so requests()
      // shows it even when the reply is delayed or dropped.
      received.push_back(req);
    }
    // Uses the raw descriptor, which is valid only while this connection is being served.
    req.client_gone = [fd = beast::get_lowest_layer(stream).native_handle()] { return peer_gone(fd); };
    HttpReply reply = handler(req);
    if (reply.delay.count() > 0 && !pause(reply.delay)) return false;
    // A drop closes the connection with no reply, after any delay.
    if (reply.drop) return false;
    // The connection stays open only if the server allows it, the reply is a single body, and the
    // request permits keep-alive.
    const bool keep = keep_alive && reply.parts.empty() && parser.get().keep_alive();

    std::string_view phrase = tf::http::reason_phrase(reply.status);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, phrase.empty() ? "Unknown" : phrase);
    for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
    // A reply sent in parts carries no Content-Length. Without chunking, its end is marked only by
    // the connection closing.
    if (reply.parts.empty()) head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (!reply.parts.empty() && reply.chunked) head += "Transfer-Encoding: chunked\r\n";
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (reply.parts.empty()) {
      head += reply.body;
      asio::write(stream, asio::buffer(head), ec);
      return keep && !ec;
    }
    asio::write(stream, asio::buffer(head), ec);
    for (const auto& part : reply.parts) {
      if (ec) return false;
      if (reply.part_delay.count() > 0 && !pause(reply.part_delay)) return false;
      if (reply.chunked) {
        if (part.empty()) continue;  // an empty chunk would end the body
        // The chunk size is in hex; a 5-byte part "hello" goes out as "5\r\nhello\r\n".
        asio::write(stream, asio::buffer(fmt::format("{:x}\r\n{}\r\n", part.size(), part)), ec);
      } else {
        asio::write(stream, asio::buffer(part), ec);
      }
    }
    if (ec) return false;
    if (reply.hold_after_parts.count() > 0 && !pause(reply.hold_after_parts)) return false;
    if (reply.chunked && reply.truncate) {
      // Announces a 0x40 (64) byte chunk but sends only 10 bytes and then closes, so the client
      // sees a body that breaks off.
      asio::write(stream, asio::buffer(std::string_view("40\r\nbroken off")), ec);
    } else if (reply.chunked) {
      asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
    }
    // A reply sent in parts always closes its connection.
    return false;
  }

  template <class Stream>
  void serve_all(Stream& stream, bool keep_alive) {
    // The buffer lives across requests because it may already hold bytes of the next request.
    beast::flat_buffer buffer;
    while (serve(stream, buffer, keep_alive)) {
    }
  }

  void handle(tcp::socket socket) {
    const int fd = socket.native_handle();
    bool keep = false;
    {
      std::lock_guard lock(mutex);
      open_fds.insert(fd);
      keep = keep_alive;
    }
    if (ssl) {
      // The TLS stream holds the socket by reference, so the shutdown and close below act on the
      // same socket. A failed handshake serves nothing.
      asio::ssl::stream<tcp::socket&> tls(socket, *ssl);
      beast::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serve_all(tls, keep);
    } else {
      serve_all(socket, keep);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    {
      // The erase and close share the lock with stop(), so stop() never shuts down a descriptor
      // number after it has been closed and possibly reused.
      std::lock_guard lock(mutex);
      open_fds.erase(fd);
      socket.close(ignored);
      // This thread is joined at the next accept, or by stop().
      finished.push_back(std::this_thread::get_id());
    }
  }

  // Takes out the workers that are done; the caller joins them without the lock.
  std::vector<std::thread> take_finished() {
    // Must be called with the mutex held. Ids with no matching thread are skipped.
    std::vector<std::thread> done;
    for (auto id : finished) {
      auto it = std::find_if(workers.begin(), workers.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it == workers.end()) continue;
      done.push_back(std::move(*it));
      workers.erase(it);
    }
    finished.clear();
    return done;
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      // Blocks until a connection arrives; stop() wakes it by shutting down the listening socket.
      acceptor.accept(socket, ec);
      std::vector<std::thread> done;
      {
        std::lock_guard lock(mutex);
        // The stop check comes after accept, so a socket accepted during shutdown is closed by its
        // destructor. Finished workers are left in workers for stop() to join.
        if (stopping) return;
        done = take_finished();
        // On an accept error while running, the loop simply tries again.
        if (!ec) {
          ++accepted;
          // The worker captures this, so Impl must outlive it; stop() joins all workers before
          // destruction.
          workers.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
        }
      }
      for (auto& t : done) t.join();
    }
  }
};

HttpServer::HttpServer(Handler handler, std::optional<TlsFiles> tls, std::uint16_t port, const std::string& host)
    : impl_(new Impl) {
  impl_->handler = std::move(handler);
  if (tls) {
    // The certificate and key are loaded with throwing calls, so a bad file makes the constructor
    // throw.
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(tls->cert_chain_file);
    impl_->ssl->use_private_key_file(tls->private_key_file, asio::ssl::context::pem);
  }
  const asio::ip::address address = asio::ip::make_address(host);
  // An IPv6 address is bracketed so URLs stay valid; "::1" becomes "[::1]".
  impl_->host = address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
  tcp::endpoint ep(address, port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With port 0 the system picks a free port; the real one is read back here.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, after the acceptor is listening.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  // After the first call the accept thread is joined and no longer joinable, so repeat calls,
  // including the one from the destructor, return at once.
  if (!impl_->accept_thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes every pause(), so delayed replies give up at once.
  impl_->stop_cv.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joining the accept thread first ensures no worker is added after the swap below.
  impl_->accept_thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, because a finishing worker takes the mutex in handle().
  for (auto& t : workers) t.join();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  return fmt::format("{}://{}:{}", impl_->ssl ? "https" : "http", impl_->host, impl_->port);
}

std::string HttpServer::authority() const { return fmt::format("{}:{}", impl_->host, impl_->port); }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t HttpServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

void HttpServer::set_keep_alive(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep_alive = on;
}

// Waiters are notified so they see the gate open. close() needs no notify, since nothing waits for
// a closed gate.
void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

// Counts the arrival and notifies before waiting, so wait_for_arrivals sees it. Returns false if
// the gate stays closed for the whole limit; an already open gate returns true at once.
bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ++arrivals_;
  cv_.notify_all();
  return cv_.wait_for(lock, limit, [&] { return open_; });
}

int Gate::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

// Returns false if fewer than count handlers have arrived when the limit runs out.
bool Gate::wait_for_arrivals(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return arrivals_ >= count; });
}

}  // namespace tf_fakes
