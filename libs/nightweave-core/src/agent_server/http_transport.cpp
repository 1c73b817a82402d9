#include "nightweave_core/agent_server/http_transport.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace nightweave_core::agent_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBusyBody = R"({"detail":"node busy"})";
// Bytes asked of the socket at a time while waiting for a request's first byte or discarding.
constexpr std::size_t kReadChunk = 16 * 1024;
// A head still arriving after this long is a client that can make room for a newcomer when
// connections run short: a live client sends its head at once.
constexpr std::chrono::seconds kStaleHead{1};

// Accepting failed for want of descriptors or memory: trying again at once would only spin.
bool is_resource_error(const beast::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

class Transport;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // What the connection is doing; only the I/O thread reads or changes it.
  enum class Phase {
    idle,       // waiting for the first byte of a request: may be displaced by a new connection
    head,       // a head is arriving: may be displaced once it is stale
    body,       // a run body is arriving
    job,        // an admitted job runs or its answer is being written
    answering,  // any other answer is being written
    lingering,  // after a refusal, the rest of the body is read and dropped
    closed,
  };

  Session(std::shared_ptr<Transport> server, tcp::socket socket);
  void start() { read_head(); }
  void close();
  Phase phase() const { return phase_; }
  // Since when the connection has waited for a request, or for the rest of its head.
  Clock::time_point waiting_since() const { return waiting_since_; }
  // A stop's last step: the answer being written gets this long.
  void expire_after(std::chrono::milliseconds d) { stream_.expires_after(d); }

 private:
  void read_head();
  void start_head();
  void on_head(beast::error_code ec);
  void on_run_head();
  void read_body();
  void on_body(beast::error_code ec);
  void admit(tf::Result<std::string, BodyReadError> body);
  void end_upload();
  // Answers; the connection stays open for the next request only when `keep_open`. A body left
  // unread is drained before the close.
  void write(Reply reply, bool keep_open, const char* allow = nullptr);
  void write_answer(Reply reply, bool keep_open);
  void after_write(beast::error_code ec, bool keep_open);
  void linger();
  void discard();
  void end_job();

  std::shared_ptr<Transport> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  http::response<http::empty_body> interim_;
  RunHead run_head_;
  Phase phase_ = Phase::idle;
  Clock::time_point waiting_since_ = Clock::now();
  bool body_too_large_ = false;
  bool body_unread_ = false;  // the request announced a body that was not read
  bool uploading_ = false;    // counted among the connections reading a body
  bool job_ = false;          // counted among the jobs not yet answered
  std::size_t discarded_ = 0;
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
    // New work is refused from here on; jobs in flight go on.
    net::post(ioc_, [self = shared_from_this()] { self->begin_drain(); });
    {
      std::unique_lock answers(answers_mutex_);
      answers_cv_.wait_for(answers, limits_.drain_timeout, [this] { return unanswered_ == 0; });
    }
    // The jobs still running are cancelled; they end soon after, booking nothing.
    cancelled_.store(true);
    pool_.join();
    // Their answers were handed to the I/O thread before the pool ended: they get a last moment.
    net::post(ioc_, [self = shared_from_this()] { self->finish_drain(); });
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // Reserves a job slot unless every slot is taken. I/O thread only.
  bool try_take_slot() {
    if (jobs_.load() >= limits_.max_jobs_in_flight) return false;
    jobs_.fetch_add(1);
    return true;
  }
  void give_back_slot() { jobs_.fetch_sub(1); }

  // Connections reading a run body. I/O thread only.
  bool try_start_upload() {
    if (uploads_ >= limits_.max_uploads) return false;
    ++uploads_;
    return true;
  }
  void end_upload() { --uploads_; }

  // Jobs admitted and not yet answered, which a stop waits for.
  void job_admitted() {
    std::lock_guard lock(answers_mutex_);
    ++unanswered_;
  }
  void job_answered() {
    {
      std::lock_guard lock(answers_mutex_);
      --unanswered_;
    }
    answers_cv_.notify_all();
    if (last_answers_ && unanswered_count() == 0) net::post(ioc_, [self = shared_from_this()] { self->close_all(); });
  }

  void connection_closed() { --open_connections_; }

  bool draining() const { return draining_; }
  const std::atomic<bool>& cancelled() const { return cancelled_; }
  const Routes& routes() const { return routes_; }
  const TransportLimits& limits() const { return limits_; }
  net::thread_pool& pool() { return pool_; }
  std::array<char, kReadChunk>& discard_buffer() { return discard_buffer_; }

 private:
  void accept() {
    acceptor_.async_accept(ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open() || draining_) return;
    if (ec) {
      if (!is_resource_error(ec)) {
        accept();
        return;
      }
      // Out of descriptors or memory: an idle connection makes room, else wait a moment.
      if (displace_one()) {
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
    if (open_connections_ >= limits_.max_connections && !displace_one()) {
      beast::error_code ignored;
      socket.close(ignored);
      accept();
      return;
    }
    ++open_connections_;
    auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
    sessions_.push_back(session);
    session->start();
    accept();
  }

  // Closes the connection that has waited longest for a request, else the one whose head has
  // been arriving longest once that is stale; false when there is neither.
  bool displace_one() {
    std::shared_ptr<Session> idle;
    std::shared_ptr<Session> stale;
    const auto stale_before = Clock::now() - kStaleHead;
    for (const auto& weak : sessions_) {
      auto s = weak.lock();
      if (!s) continue;
      if (s->phase() == Session::Phase::idle) {
        if (!idle || s->waiting_since() < idle->waiting_since()) idle = s;
      } else if (s->phase() == Session::Phase::head && s->waiting_since() < stale_before) {
        if (!stale || s->waiting_since() < stale->waiting_since()) stale = s;
      }
    }
    auto chosen = idle ? idle : stale;
    if (!chosen) return false;
    chosen->close();
    return true;
  }

  void begin_drain() {
    draining_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
    for (const auto& weak : sessions_) {
      if (auto s = weak.lock(); s && s->phase() != Session::Phase::job) s->close();
    }
  }

  void finish_drain() {
    last_answers_ = true;
    if (unanswered_count() == 0) {
      close_all();
      return;
    }
    for (const auto& weak : sessions_) {
      if (auto s = weak.lock()) s->expire_after(limits_.last_answer_timeout);
    }
    backoff_.expires_after(limits_.last_answer_timeout);
    backoff_.async_wait([self = shared_from_this()](beast::error_code) { self->close_all(); });
  }

  void close_all() {
    backoff_.cancel();
    for (const auto& weak : sessions_) {
      if (auto s = weak.lock()) s->close();
    }
    sessions_.clear();
  }

  std::size_t unanswered_count() {
    std::lock_guard lock(answers_mutex_);
    return unanswered_;
  }

  Routes routes_;
  TransportLimits limits_;
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  net::steady_timer backoff_{ioc_};  // the accept back-off, and a stop's last moment
  net::thread_pool pool_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::atomic<std::size_t> jobs_{0};
  std::atomic<bool> cancelled_{false};
  std::uint16_t port_ = 0;
  std::thread io_thread_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::mutex answers_mutex_;
  std::condition_variable answers_cv_;
  std::size_t unanswered_ = 0;

  // The I/O thread's own.
  std::vector<std::weak_ptr<Session>> sessions_;
  std::size_t open_connections_ = 0;
  std::size_t uploads_ = 0;
  bool draining_ = false;
  bool last_answers_ = false;
  std::array<char, kReadChunk> discard_buffer_{};  // bytes read only to be dropped
};

Session::Session(std::shared_ptr<Transport> server, tcp::socket socket)
    : server_(std::move(server)),
      stream_(std::move(socket)),
      buffer_(server_->limits().max_head_bytes + server_->limits().max_body_bytes +
              server_->limits().read_margin_bytes) {}

void Session::close() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  server_->connection_closed();
  end_upload();
  end_job();
}

void Session::end_upload() {
  if (uploading_) {
    uploading_ = false;
    server_->end_upload();
  }
}

void Session::end_job() {
  if (job_) {
    job_ = false;
    server_->job_answered();
  }
}

void Session::read_head() {
  if (phase_ == Phase::closed) return;
  if (server_->draining()) {
    close();
    return;
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->limits().max_head_bytes));
  parser_->body_limit(server_->limits().max_body_bytes);
  body_too_large_ = false;
  body_unread_ = false;
  if (buffer_.size() > 0) {  // the next request arrived with the last one
    start_head();
    return;
  }
  phase_ = Phase::idle;
  waiting_since_ = Clock::now();
  stream_.expires_after(server_->limits().idle_timeout);
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->phase_ == Phase::closed) return;
                            self->buffer_.commit(n);
                            if (ec) {
                              self->close();
                              return;
                            }
                            self->start_head();
                          });
}

void Session::start_head() {
  phase_ = Phase::head;
  waiting_since_ = Clock::now();
  // From its first byte the head must arrive whole within the request timeout.
  stream_.expires_after(server_->limits().request_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void Session::on_head(beast::error_code ec) {
  if (phase_ == Phase::closed) return;
  if (ec == http::error::header_limit) {
    body_unread_ = true;  // the rest of the head, and whatever follows it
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
    body_unread_ = true;
    write(Reply{400, {}, {}}, false);
    return;
  }
  const auto& request = parser_->get();
  const bool no_body = parser_->is_done() && !body_too_large_;
  body_unread_ = !no_body;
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
    on_run_head();
    return;
  }
  write(Reply{404, {}, {}}, keep_open);
}

void Session::on_run_head() {
  const auto& request = parser_->get();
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
    write(std::move(*refusal), !body_unread_ && request.keep_alive());
    return;
  }
  if (body_too_large_) {
    admit(tf::err(BodyReadError{true, {}}));
    return;
  }
  if (!body_unread_) {
    admit(std::string());
    return;
  }
  if (!server_->try_start_upload()) {
    write(Reply::json(503, std::string(kBusyBody)), false);
    return;
  }
  uploading_ = true;
  if (beast::iequals(request[http::field::expect], "100-continue")) {
    interim_ = http::response<http::empty_body>(http::status::continue_, request.version());
    http::async_write(stream_, interim_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->phase_ == Phase::closed) return;
      if (ec) {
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
  phase_ = Phase::body;
  stream_.expires_after(server_->limits().body_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Session::on_body(beast::error_code ec) {
  if (phase_ == Phase::closed) return;
  end_upload();
  if (ec == http::error::body_limit) {
    admit(tf::err(BodyReadError{true, {}}));
    return;
  }
  if (ec == beast::error::timeout || ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == net::error::connection_reset || ec == net::error::eof || ec == net::error::operation_aborted) {
    // The peer stopped sending: nobody is left to answer.
    close();
    return;
  }
  if (ec) {
    // A broken body, or a chunk line or trailer that outgrew the read buffer.
    admit(tf::err(BodyReadError{false, ec.message()}));
    return;
  }
  body_unread_ = false;
  admit(std::move(parser_->get().body()));
}

void Session::admit(tf::Result<std::string, BodyReadError> body) {
  const bool keep_open = body.ok() && parser_->get().keep_alive();
  std::optional<tf::Result<RunJob, Reply>> admitted;
  try {
    admitted.emplace(server_->routes().run->admit(run_head_, std::move(body)));
  } catch (...) {
    admitted.emplace(tf::err(Reply{500, {}, {}}));
  }
  if (!*admitted) {
    write(std::move(admitted->error()), keep_open);
    return;
  }
  if (!server_->try_take_slot()) {
    write(Reply::json(503, std::string(kBusyBody)), keep_open);
    return;
  }
  phase_ = Phase::job;
  job_ = true;
  server_->job_admitted();
  // A job may take minutes; the connection waits for it without a deadline.
  stream_.expires_never();
  auto executor = stream_.get_executor();
  net::post(server_->pool(),
            [self = shared_from_this(), job = std::move(admitted->value()), executor, keep_open]() mutable {
              Reply reply;
              try {
                reply = job(self->server_->cancelled());
              } catch (...) {
                reply = Reply{500, {}, {}};
              }
              self->server_->give_back_slot();
              // The session travels on to the I/O thread, so it is never destroyed here.
              net::post(executor, [self = std::move(self), reply = std::move(reply), keep_open]() mutable {
                self->write_answer(std::move(reply), keep_open);
              });
            });
}

void Session::write_answer(Reply reply, bool keep_open) {
  if (phase_ == Phase::closed) return;
  write(std::move(reply), keep_open && !server_->draining());
}

void Session::write(Reply reply, bool keep_open, const char* allow) {
  if (phase_ != Phase::job) phase_ = Phase::answering;
  // HTTP/1.0 is answered as such; anything else, an unreadable start line included, as 1.1.
  const unsigned version = parser_ && parser_->get().version() == 10 ? 10 : 11;
  response_ = http::response<http::string_body>(static_cast<http::status>(reply.status), version);
  if (!reply.content_type.empty()) response_.set(http::field::content_type, reply.content_type);
  if (allow != nullptr) response_.set(http::field::allow, allow);
  response_.body() = std::move(reply.body);
  response_.keep_alive(keep_open);
  response_.prepare_payload();
  // A stop's last moment may already have shortened the deadline of a job's answer.
  if (!(phase_ == Phase::job && server_->draining())) stream_.expires_after(server_->limits().request_timeout);
  http::async_write(stream_, response_, [self = shared_from_this(), keep_open](beast::error_code ec, std::size_t) {
    self->after_write(ec, keep_open);
  });
}

void Session::after_write(beast::error_code ec, bool keep_open) {
  if (phase_ == Phase::closed) return;
  const bool was_job = phase_ == Phase::job;
  if (ec) {
    close();
    return;
  }
  if (!keep_open) {
    if (body_unread_ && !server_->draining()) {
      if (was_job) end_job();
      linger();
    } else {
      close();
    }
    return;
  }
  if (was_job) end_job();
  if (phase_ == Phase::closed) return;
  read_head();
}

void Session::linger() {
  // The client may still be sending the body: closing with it unread would reset the connection
  // and could destroy the answer before the client reads it. Stop sending, drop what arrives.
  phase_ = Phase::lingering;
  discarded_ = 0;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(server_->limits().body_timeout);
  // Whatever was already buffered counts as read.
  discarded_ += buffer_.size();
  buffer_.consume(buffer_.size());
  discard();
}

void Session::discard() {
  const auto& limits = server_->limits();
  if (discarded_ > limits.max_body_bytes + limits.read_margin_bytes) {
    close();
    return;
  }
  auto& scratch = server_->discard_buffer();
  stream_.async_read_some(net::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (self->phase_ == Phase::closed) return;
    if (ec) {
      self->close();
      return;
    }
    self->discarded_ += n;
    self->discard();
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
