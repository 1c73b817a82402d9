// One connection: it waits for a request, reads its head and, for a run, its body, hands an
// admitted job to the pool and writes the answer; a refusal before the body lingers to drop it.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <utility>

#include <boost/asio/post.hpp>

#include "tf/diag.hpp"
#include "transport.hpp"

namespace nightweave_core::agent_server::transport {

Session::Session(std::shared_ptr<Transport> server, tcp::socket socket, net::ip::address peer)
    : server_(std::move(server)),
      peer_(std::move(peer)),
      stream_(std::move(socket)),
      buffer_(server_->limits().max_head_bytes + server_->limits().max_body_bytes +
              server_->limits().read_margin_bytes),
      reads_(read_bounds(server_->limits())) {}

Session::~Session() {
  if (phase_ == Phase::closed) return;
  server_->connection_abandoned(peer_);
  try {
    close();
  } catch (...) {
    // What could not be given back stays counted; the socket closes with the stream.
  }
}

void Session::close() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  {
    std::lock_guard lock(socket_mutex_);
    socket_closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }
  // The upload first: the peer's share, which counts it, goes with the peer's last connection.
  end_upload();
  server_->connection_closed(peer_);
  end_job();
}

void Session::end_upload() {
  if (uploading_) {
    uploading_ = false;
    server_->end_upload(peer_);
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
  if (server_->faults().body_storage) parser_->get().body().before_growth = &server_->faults().body_storage;
  reads_.start_head(*parser_);
  body_too_large_ = false;
  body_unread_ = false;
  if (buffer_.size() > 0) {
    // The next request arrived with the last one: its head began no later than that was read,
    // however long the answer took.
    start_head(read_at_);
    return;
  }
  phase_ = Phase::idle;
  waiting_since_ = Clock::now();
  stream_.expires_after(server_->limits().idle_timeout);
  // No more than the buffer's bound: a read buffer under one chunk (small limits) is read whole.
  stream_.async_read_some(buffer_.prepare(std::min(kReadChunk, buffer_.max_size())),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->phase_ == Phase::closed) return;
                            self->buffer_.commit(n);
                            if (ec) {
                              self->close();
                              return;
                            }
                            self->start_head(Clock::now());
                          });
}

void Session::start_head(Clock::time_point first_byte) {
  phase_ = Phase::head;
  waiting_since_ = first_byte;
  // From its first byte the head must arrive whole within the request timeout.
  stream_.expires_at(first_byte + server_->limits().request_timeout);
  parse_buffered(Reading::head);
}

void Session::on_head(beast::error_code ec, std::size_t head_bytes) {
  if (phase_ == Phase::closed) return;
  read_at_ = Clock::now();
  close_after_answer_ = false;
  // The reads hold a head to the cap at the byte past it, whole or split.
  if (ec == http::error::header_limit ||
      ((!ec || ec == http::error::body_limit) && head_bytes > server_->limits().max_head_bytes)) {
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
    server_->lines().head_refused.log("agent server: a request head from {} could not be read ({}): answered 400",
                                      peer_.to_string(), ec.message());
    body_unread_ = true;
    write(Reply{400, {}, {}}, false);
    return;
  }
  // A framing the agent cannot read as its sender may have meant it: nothing after the head is read
  // as a request.
  if (auto refusal = framing_refusal()) {
    body_unread_ = true;
    write(std::move(*refusal), false);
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
    } catch (const std::bad_alloc&) {
      reply = short_of_memory("the health route");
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
  } catch (const std::bad_alloc&) {
    refusal = short_of_memory("the check of a run head");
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
  if (!server_->try_start_upload(peer_)) {
    write(Reply::json(503, std::string(kBusyBody)), false);
    return;
  }
  uploading_ = true;
  body_progress_at_ = Clock::now();
  body_seen_ = 0;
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
  reads_.start_body(*parser_);
  read_body_part();
}

void Session::read_body_part() {
  // Read a part at a time, so that the time of the body's last growth is known.
  parse_buffered(Reading::body);
}

void Session::note_body_progress() {
  const std::size_t seen = parser_->get().body().text.size();
  if (seen != body_seen_) {
    body_seen_ = seen;
    body_progress_at_ = Clock::now();
  }
}

void Session::on_body_part(beast::error_code ec) {
  note_body_progress();
  if (!ec && !parser_->is_done()) {
    read_body_part();
    return;
  }
  on_body(ec);
}

void Session::on_body(beast::error_code ec) {
  if (phase_ == Phase::closed) return;
  read_at_ = Clock::now();
  end_upload();
  if (ec == http::error::body_limit) {
    admit(tf::err(BodyReadError{true, {}}));
    return;
  }
  if (ec == boost::system::errc::not_enough_memory) {
    // The body's storage could not be had: this upload is refused, the rest of it dropped unread,
    // and every other connection is served on.
    server_->lines().body_not_stored.line([this] {
      const auto length = parser_->content_length();
      return fmt::format("agent server: a run body from {} could not be stored ({}): refused as node busy",
                         peer_.to_string(), length ? std::to_string(*length) + " bytes" : std::string("chunked"));
    });
    write(Reply::json(503, std::string(kBusyBody)), false);
    return;
  }
  if (ec == beast::error::timeout || ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == net::error::connection_reset || ec == net::error::eof || ec == net::error::operation_aborted) {
    // The peer stopped sending: nobody is left to answer.
    close();
    return;
  }
  if (ec) {
    // A broken body: a chunk line or trailer section that is faulty or past its bound, or what the
    // parser refuses of them.
    body_refused(ec);
    admit(tf::err(BodyReadError{false, ec.message()}));
    return;
  }
  body_unread_ = false;
  admit(std::move(parser_->get().body().text));
}

void Session::admit(tf::Result<std::string, BodyReadError> body) {
  const bool keep_open = body.ok() && parser_->get().keep_alive();
  std::optional<tf::Result<RunJob, Reply>> admitted;
  try {
    admitted.emplace(server_->routes().run->admit(run_head_, std::move(body)));
  } catch (const std::bad_alloc&) {
    admitted.emplace(tf::err(short_of_memory("the admission of a run")));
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
  auto executor = server_->io_executor();
  bool posted = false;
  try {
    if (server_->faults().job_handover) server_->faults().job_handover();
    job_cancel_ = server_->job_cancel_flag();
    // Made here, so that a job that cannot get memory is refused as busy, and said so, without
    // asking the heap for more.
    Reply busy = Reply::json(503, std::string(kBusyBody));
    std::string from = peer_.to_string();
    posted = server_->pool().post([self = shared_from_this(), job = std::move(admitted->value()), cancel = job_cancel_,
                                   executor, keep_open, busy = std::move(busy), from = std::move(from)]() mutable {
      Reply reply;
      try {
        reply = job(*cancel);
      } catch (const std::bad_alloc&) {
        self->server_->lines().job_short_of_memory.log(
            "agent server: a job from {} could not get memory: refused as node busy", from);
        reply = std::move(busy);
      } catch (const std::exception& e) {
        self->server_->lines().job_failed.log("agent server: a job failed ({}); it is answered 500", e.what());
        reply = Reply{500, {}, {}};
      } catch (...) {
        self->server_->lines().job_failed.log("agent server: a job failed (an unknown failure); it is answered 500");
        reply = Reply{500, {}, {}};
      }
      self->server_->give_back_slot();
      hand_over(std::move(self), executor, std::move(reply), keep_open);
    });
  } catch (const std::exception& e) {
    // The slot taken would never be given back by a job that never runs.
    server_->lines().job_not_handed.line([&] {
      return fmt::format("agent server: a job from {} could not be handed to a job thread ({}): refused as node busy",
                         peer_.to_string(), e.what());
    });
  }
  if (!posted) {
    // The pool has ended (a stop gave up waiting before its drain began), or the job could not be
    // handed to it. Answered as a job, so the stop's last moment lets the refusal out.
    server_->give_back_slot();
    write(Reply::json(503, std::string(kBusyBody)), false);
    return;
  }
  watch_caller();
}

// A job's answer on its way to the I/O thread, kept in its connection's handler room.
struct AnswerHandover {
  std::shared_ptr<Session> session;
  Reply reply;
  bool keep_open;
  HandlerRoom* room;

  using allocator_type = RoomAllocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(room); }
  void operator()();
};

void Session::hand_over(std::shared_ptr<Session> self, net::io_context::executor_type executor, Reply reply,
                        bool keep_open) noexcept {
  HandlerRoom* room = &self->answer_room_;
  const std::shared_ptr<Transport> server = self->server_;
  AnswerHandover answer{std::move(self), std::move(reply), keep_open, room};
  // The loop's executor asks the handler's allocator before it moves the handler, so a failure
  // leaves the session held here.
  const auto failed = [&answer, &server](const char* what) noexcept {
    server->lines().answer_not_handed.line([&] {
      return fmt::format(
          "agent server: the answer of a job from {} could not be handed over ({}); its connection is closed",
          answer.session ? answer.session->peer_.to_string() : std::string("an unknown address"), what);
    });
  };
  try {
    if (answer.session->server_->faults().answer_handover) answer.session->server_->faults().answer_handover();
    // The session travels on to the I/O thread, so it is never destroyed here. The post asks the
    // heap for nothing: its handler is kept in the connection's room.
    net::post(executor, std::move(answer));
    return;
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("an unknown failure");
  }
  if (answer.session) answer.session->shut_from_job_thread();
}

Reply Session::short_of_memory(const char* step) {
  server_->lines().request_short_of_memory.line([&] {
    return fmt::format("agent server: a request from {} could not get memory ({}): refused as node busy",
                       peer_.to_string(), step);
  });
  return Reply::json(503, std::string(kBusyBody));
}

void Session::shut_from_job_thread() noexcept {
  // The caller watch sees the end of the stream and closes the connection on the I/O thread.
  std::lock_guard lock(socket_mutex_);
  if (!socket_closed_) ::shutdown(stream_.socket().native_handle(), SHUT_RDWR);
}

void AnswerHandover::operator()() { session->write_answer(std::move(reply), keep_open); }

void Session::watch_caller() {
  watch_ = ++last_watch_;
  stream_.socket().async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this(), watch = watch_](beast::error_code ec) { self->on_caller_readable(ec, watch); });
}

void Session::stop_watching() {
  if (watch_ == 0) return;
  watch_ = 0;
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
}

void Session::on_caller_readable(beast::error_code ec, std::uint64_t watch) {
  if (phase_ == Phase::closed || watch != watch_) return;
  watch_ = 0;
  // Room for what the caller sends next: the rest of the buffer's bound. A caller that sends more
  // than that while its answer is awaited could no longer be watched (its leave would wait unread
  // behind what it sent), so it is taken for gone, as is a wait that ended in an error (a cancel
  // ends the watch before it comes here).
  const std::size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
  if (!ec && room > 0) {
    const ssize_t n = ::recv(stream_.socket().native_handle(), buffer_.prepare(room).data(), room, MSG_DONTWAIT);
    if (n > 0) {
      if (buffer_.size() == 0) read_at_ = Clock::now();  // the first byte of the next head
      buffer_.commit(static_cast<std::size_t>(n));
      watch_caller();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watch_caller();
      return;
    }
  }
  // The caller has gone: a reset, or the end of its stream, which cannot tell a caller that
  // closed from one that only shut its sending side, so it is taken for a close as proxies do.
  // Its job ends without booking, and the requests it sent ahead go unanswered with it.
  job_cancel_->store(true);
  close();
}

void Session::write_answer(Reply reply, bool keep_open) {
  if (phase_ == Phase::closed) return;
  stop_watching();
  write(std::move(reply), keep_open && !server_->draining());
}

void Session::drop_body_text() noexcept {
  // The route took the text of a body it was given; what is left here is a refused body's.
  if (parser_) std::string().swap(parser_->get().body().text);
}

void Session::drop_request() noexcept {
  // Nothing more of the request is read or answered: its head and body, the answer written and the
  // read buffer (a lingering connection drops what arrives into the transport's scratch) go.
  parser_.reset();
  response_ = {};
  run_head_ = {};
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
}

void Session::write(Reply reply, bool keep_open, const char* allow) {
  // Whatever the answer, nothing reads the body's text from here on: a refused upload's goes before
  // its answer, which a client that does not read may hold up until the request timeout.
  drop_body_text();
  if (phase_ != Phase::job) phase_ = Phase::answering;
  // A request answered 400 was not read as its sender meant it: nothing after it is taken for the
  // next request.
  if (reply.status == 400 || close_after_answer_) keep_open = false;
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
  waiting_since_ = Clock::now();
  // Whatever was already buffered counts as read; what the request stored goes before the client
  // can see the linger begin.
  discarded_ = buffer_.size();
  drop_request();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(server_->limits().body_timeout);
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

}  // namespace nightweave_core::agent_server::transport
