#include "nightweave_core/agent_server/http_transport.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace nightweave_core::agent_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::string_view kBusyBody = R"({"detail":"node busy"})";

class Transport;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Transport> server, tcp::socket socket);
  void start() { read_head(); }
  void close();

 private:
  void read_head();
  void on_head(beast::error_code ec);
  void admit_run();
  void read_body();
  void on_body(beast::error_code ec);
  void dispatch(tf::Result<std::string, BodyReadError> body);
  // Answers; the connection stays open for the next request only when `keep_open`.
  void write(Reply reply, bool keep_open, const char* allow = nullptr);
  void release_slot();

  std::shared_ptr<Transport> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  http::response<http::empty_body> interim_;
  RunHead run_head_;
  bool holds_slot_ = false;
  bool body_too_large_ = false;
};

class Transport final : public HttpTransport, public std::enable_shared_from_this<Transport> {
 public:
  Transport(Routes routes, TransportLimits limits)
      : routes_(std::move(routes)),
        limits_(limits),
        pool_(limits.max_jobs_in_flight == 0 ? 1 : limits.max_jobs_in_flight),
        work_(net::make_work_guard(ioc_)) {}

  tf::Result<std::uint16_t, std::error_code> bind(BindAddress address, std::uint16_t port) {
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

  void run() {
    accept();
    io_thread_ = std::thread([self = shared_from_this()] {
      try {
        self->ioc_.run();
      } catch (...) {
        // Serving ended with an error: the task ends without a line.
      }
    });
  }

  std::uint16_t port() const override { return port_; }
  std::size_t jobs_in_flight() const override { return jobs_.load(); }

  void stop() override {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
    net::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& weak : sessions_) {
        if (auto s = weak.lock()) s->close();
      }
      sessions_.clear();
    });
    pool_.join();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // Reserves a job slot unless every slot is taken.
  bool try_take_slot() {
    std::size_t current = jobs_.load();
    do {
      if (current >= limits_.max_jobs_in_flight) return false;
    } while (!jobs_.compare_exchange_weak(current, current + 1));
    return true;
  }
  void give_back_slot() { jobs_.fetch_sub(1); }

  const Routes& routes() const { return routes_; }
  const TransportLimits& limits() const { return limits_; }
  net::thread_pool& pool() { return pool_; }

 private:
  void accept() {
    acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
        std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
        sessions_.push_back(session);
        session->start();
      }
      accept();
    });
  }

  Routes routes_;
  TransportLimits limits_;
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  net::thread_pool pool_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::weak_ptr<Session>> sessions_;  // touched on the I/O thread only
  std::atomic<std::size_t> jobs_{0};
  std::uint16_t port_ = 0;
  std::thread io_thread_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

Session::Session(std::shared_ptr<Transport> server, tcp::socket socket)
    : server_(std::move(server)), stream_(std::move(socket)) {}

void Session::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

void Session::read_head() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->limits().max_head_bytes));
  parser_->body_limit(server_->limits().max_body_bytes);
  // One deadline for the whole request, head and body: a connection that sends nothing, or
  // sends too slowly, is closed when it passes.
  stream_.expires_after(server_->limits().request_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void Session::on_head(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    write(Reply{431, {}, {}}, false);
    return;
  }
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
      ec == net::error::connection_reset || ec == net::error::eof) {
    close();
    return;
  }
  // A declared length over the body limit is found with the head; the head itself is whole.
  body_too_large_ = ec == http::error::body_limit;
  if (ec && !body_too_large_) {
    write(Reply{400, {}, {}}, false);
    return;
  }
  const auto& request = parser_->get();
  const bool no_body = parser_->is_done() && !body_too_large_;
  const bool keep_open = no_body && request.keep_alive();
  std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  const auto method = request.method();

  if (path == "/health" || path == "/v1/health") {
    if (method != http::verb::get) {
      write(Reply{405, {}, {}}, keep_open, "GET");
      return;
    }
    const auto& route = path == "/health" ? server_->routes().health : server_->routes().v1_health;
    Reply reply;
    try {
      reply = route();
    } catch (...) {
      reply = Reply{500, {}, {}};
    }
    write(std::move(reply), keep_open);
    return;
  }
  if (path == "/v1/run") {
    if (method != http::verb::post) {
      write(Reply{405, {}, {}}, keep_open, "POST");
      return;
    }
    admit_run();
    return;
  }
  write(Reply{404, {}, {}}, keep_open);
}

void Session::admit_run() {
  const auto& request = parser_->get();
  const bool no_body = parser_->is_done() && !body_too_large_;
  if (!server_->try_take_slot()) {
    write(Reply::json(503, std::string(kBusyBody)), no_body && request.keep_alive());
    return;
  }
  holds_slot_ = true;
  run_head_ = RunHead{};
  if (auto it = request.find(http::field::content_type); it != request.end()) {
    run_head_.content_type = std::string(it->value());
  }
  std::optional<Reply> refusal;
  try {
    refusal = server_->routes().run->before_body(run_head_);
  } catch (...) {
    refusal = Reply{500, {}, {}};
  }
  if (refusal) {
    release_slot();
    write(std::move(*refusal), no_body && request.keep_alive());
    return;
  }
  if (body_too_large_) {
    dispatch(tf::err(BodyReadError{true, {}}));
    return;
  }
  if (no_body) {
    dispatch(std::string());
    return;
  }
  if (beast::iequals(request[http::field::expect], "100-continue")) {
    interim_ = http::response<http::empty_body>(http::status::continue_, request.version());
    http::async_write(stream_, interim_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->release_slot();
        self->close();
        return;
      }
      self->read_body();
    });
    return;
  }
  read_body();
}

void Session::read_body() {
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Session::on_body(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    dispatch(tf::err(BodyReadError{true, {}}));
    return;
  }
  if (ec == beast::error::timeout || ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == net::error::connection_reset || ec == net::error::eof) {
    // The peer stopped sending: nobody is left to answer.
    release_slot();
    close();
    return;
  }
  if (ec) {
    dispatch(tf::err(BodyReadError{false, ec.message()}));
    return;
  }
  dispatch(std::move(parser_->get().body()));
}

void Session::dispatch(tf::Result<std::string, BodyReadError> body) {
  // A job may take minutes; the connection waits for it without a deadline.
  stream_.expires_never();
  const bool keep_open = body.ok() && parser_->get().keep_alive();
  net::post(server_->pool(), [self = shared_from_this(), body = std::move(body), keep_open]() mutable {
    Reply reply;
    try {
      reply = self->server_->routes().run->run(self->run_head_, std::move(body));
    } catch (...) {
      reply = Reply{500, {}, {}};
    }
    self->release_slot();
    net::post(self->stream_.get_executor(), [self, reply = std::move(reply), keep_open]() mutable {
      self->write(std::move(reply), keep_open);
    });
  });
}

void Session::release_slot() {
  if (holds_slot_) {
    holds_slot_ = false;
    server_->give_back_slot();
  }
}

void Session::write(Reply reply, bool keep_open, const char* allow) {
  // HTTP/1.0 is answered as such; anything else, an unreadable start line included, as 1.1.
  const unsigned version = parser_ && parser_->get().version() == 10 ? 10 : 11;
  response_ = http::response<http::string_body>(static_cast<http::status>(reply.status), version);
  if (!reply.content_type.empty()) response_.set(http::field::content_type, reply.content_type);
  if (allow != nullptr) response_.set(http::field::allow, allow);
  response_.body() = std::move(reply.body);
  response_.keep_alive(keep_open);
  response_.prepare_payload();
  stream_.expires_after(server_->limits().request_timeout);
  http::async_write(stream_, response_, [self = shared_from_this(), keep_open](beast::error_code ec, std::size_t) {
    if (ec || !keep_open) {
      self->close();
      return;
    }
    self->read_head();
  });
}

}  // namespace

tf::Result<std::shared_ptr<HttpTransport>, std::error_code> HttpTransport::start(BindAddress address,
                                                                                std::uint16_t port, Routes routes,
                                                                                TransportLimits limits) {
  auto transport = std::make_shared<Transport>(std::move(routes), limits);
  auto bound = transport->bind(address, port);
  if (!bound) return tf::err(bound.error());
  transport->run();
  return std::shared_ptr<HttpTransport>(transport);
}

}  // namespace nightweave_core::agent_server
