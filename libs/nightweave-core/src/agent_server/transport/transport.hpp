#pragma once
// The transport's parts, each in its own file: the acceptor with its back-off and displacement
// (acceptor.cpp), the connection's state machine (connection.cpp), the accounting of job slots,
// uploads and connections (slots.cpp), the drain (drain.cpp) and the pool the jobs run on
// (job_pool.cpp); a connection's reads of a head and a body with the framing checks they make
// (framed_reads.cpp; without the socket, request_reads.cpp and framing.cpp). All of it runs on the
// one I/O thread but what is marked otherwise.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "nightweave_core/agent_server/http_transport.hpp"
#include "nightweave_core/agent_server/request_framing.hpp"
#include "nightweave_core/thread_start.hpp"
#include "request_reads.hpp"
#include "tf/diag.hpp"

namespace nightweave_core::agent_server::transport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kBusyBody = R"({"detail":"node busy"})";
// Bytes asked of the socket at a time while waiting for a request's first byte or discarding.
inline constexpr std::size_t kReadChunk = 16 * 1024;
// A head still arriving after this long is a client that can make room for a newcomer when
// connections run short: a live client sends its head at once.
inline constexpr std::chrono::seconds kStaleHead{1};
// An upload whose body has not grown for longer than this can make room for a newcomer's when
// every upload is taken: a live client sends its body as fast as the network lets it.
inline constexpr std::chrono::seconds kStalledUpload{1};

class Transport;
struct AnswerHandover;

// Room for one handler at a time, kept by its connection: a job's thread hands its answer to the
// I/O thread through it, so that the handing over asks the heap for nothing. Asked for more, or
// while in use, it takes the heap's.
class HandlerRoom {
 public:
  void* allocate(std::size_t bytes) {
    if (bytes <= sizeof(storage_) && !in_use_.exchange(true)) return storage_;
    return ::operator new(bytes);
  }
  void deallocate(void* p) {
    if (p == storage_) {
      in_use_.store(false);
      return;
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[512];
  std::atomic<bool> in_use_{false};
};

template <typename T>
struct RoomAllocator {
  using value_type = T;
  HandlerRoom* room;
  explicit RoomAllocator(HandlerRoom* r) noexcept : room(r) {}
  template <typename U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept : room(other.room) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(room->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { room->deallocate(p); }
  template <typename U>
  bool operator==(const RoomAllocator<U>& other) const noexcept {
    return room == other.room;
  }
};

// The blocking pool the admitted jobs run on: a fixed number of threads serving one event loop,
// started by the transport's start through its starter. Jobs are posted from any thread.
class JobPool {
 public:
  JobPool(std::size_t threads, ThreadStarter start_thread);
  // Drops the jobs never begun and joins the threads left (none after join()).
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Starts the threads. When one cannot start, those already started (no job can have reached
  // them yet) end and are joined and the start's error is returned: nothing waits for a thread
  // that never started.
  tf::Status<std::error_code> start();
  // Hands `job` to the pool's threads, unless the pool has been joined: then it is dropped unrun
  // and the answer is false (a job posted later would never run).
  template <typename Job>
  bool post(Job&& job) {
    std::lock_guard lock(mutex_);
    if (joined_) return false;
    net::post(ioc_, std::forward<Job>(job));
    return true;
  }
  // Refuses jobs from now on, lets every job posted so far run to its end, then joins the
  // threads. Not from a job.
  void join();

 private:
  // A thread's body: serves the jobs until join(). A failure that escapes a job is logged and the
  // thread serves on.
  void serve();

  std::size_t size_;
  ThreadStarter start_thread_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  bool joined_ = false;
  tf::diag::Throttle work_failed_;
};

// The lines of serving, written from the I/O thread and the job threads: each kind never waited
// for and written at most once a second, with the count of those left out (tf::diag::Throttle).
struct ServingLines {
  tf::diag::Throttle body_not_stored;
  tf::diag::Throttle job_failed;
  tf::diag::Throttle job_short_of_memory;
  tf::diag::Throttle job_not_handed;
  tf::diag::Throttle answer_not_handed;
  tf::diag::Throttle connection_failed;
  tf::diag::Throttle serving_ended;
  tf::diag::Throttle step_after_end_failed;
  tf::diag::Throttle end_note_failed;
  // Requests refused for their framing (framed_reads.cpp, and a head the parser refuses).
  tf::diag::Throttle head_refused;
  tf::diag::Throttle coding_refused;
  tf::diag::Throttle coding_not_applied;
  tf::diag::Throttle host_refused;
  tf::diag::Throttle chunk_line_refused;
  tf::diag::Throttle trailer_refused;
  tf::diag::Throttle accept_failed;
  tf::diag::Throttle loop_short_of_memory;
  tf::diag::Throttle request_short_of_memory;
};

class Session : public std::enable_shared_from_this<Session> {
  friend struct AnswerHandover;

 public:
  // What the connection is doing; only the I/O thread reads or changes it.
  enum class Phase {
    idle,       // waiting for the first byte of a request: may be displaced by a new connection
    head,       // a head is arriving: may be displaced once it is stale, or at the full cap
    body,       // a run body is arriving: may be displaced once it has stalled, or at the full cap
    job,        // an admitted job runs or its answer is being written: never displaced
    answering,  // any other answer is being written: may be displaced at the full cap
    lingering,  // after a refusal, the rest of the body is read and dropped
    closed,
  };

  Session(std::shared_ptr<Transport> server, tcp::socket socket, net::ip::address peer);
  // A connection dropped without its close (a failure while serving it unwound its last handler)
  // gives back what it held here. Only on the I/O thread.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  void start() { read_head(); }
  void close();
  Phase phase() const { return phase_; }
  const net::ip::address& peer() const { return peer_; }
  // Since when the connection has waited for a request, has lingered, or has been receiving its
  // head (from the head's first byte, also when that came in with the request before).
  Clock::time_point waiting_since() const { return waiting_since_; }
  // Counted among the connections reading a run body.
  bool uploading() const { return uploading_; }
  // When the run body last grew, or the upload began when it has not yet.
  Clock::time_point body_progress_at() const { return body_progress_at_; }
  // A stop's last step: the answer being written gets this long.
  void expire_after(std::chrono::milliseconds d) { stream_.expires_after(d); }

 private:
  void read_head();
  void start_head(Clock::time_point first_byte);
  void on_head(beast::error_code ec, std::size_t head_bytes);
  void on_run_head();
  void read_body();
  void read_body_part();
  void on_body_part(beast::error_code ec);
  // The body has grown since it was last looked at: its progress is now.
  void note_body_progress();
  void on_body(beast::error_code ec);
  void admit(tf::Result<std::string, BodyReadError> body);
  // While a job runs, waits for the caller's socket to turn readable: bytes of its next request
  // are taken into the read buffer while there is room; a reset, another error, the end of its
  // stream (a close, or a half-close: the two look alike here) or more bytes than the buffer holds
  // are a caller that has gone: its job is cancelled and the connection closed.
  void watch_caller();
  void on_caller_readable(beast::error_code ec, std::uint64_t watch);
  void stop_watching();
  void end_upload();
  // Answers; the connection stays open for the next request only when `keep_open`. A body left
  // unread is drained before the close.
  void write(Reply reply, bool keep_open, const char* allow = nullptr);
  void write_answer(Reply reply, bool keep_open);
  void after_write(beast::error_code ec, bool keep_open);
  // Give back what the request being answered stored that nothing reads any more: the text of a
  // body that was not taken (a refused upload's), as any answer is written; and, once the
  // connection lingers, all of the request (its head, its answer and the read buffer too), so that a
  // lingering connection holds nothing of it.
  void drop_body_text() noexcept;
  void drop_request() noexcept;
  void linger();
  void discard();
  void end_job();
  // On the job's thread: posts the answer to the I/O thread; when that fails, the connection is
  // shut so that the caller watch ends it there. Never throws.
  static void hand_over(std::shared_ptr<Session> self, net::io_context::executor_type executor, Reply reply,
                        bool keep_open) noexcept;
  // framed_reads.cpp
  enum class Reading { head, body };
  // Hands what the buffer holds to the reads (reads_), which judge it and give the parser what it
  // can read, and reads more while they need more; ends in on_head or on_body_part, through the
  // loop when nothing had to be read (`after_read` false).
  void parse_buffered(Reading reading, bool after_read = false);
  void parsed(Reading reading, beast::error_code ec, bool after_read);
  // A body refused for its chunk lines or its trailer section: the line that says so.
  void body_refused(beast::error_code ec);
  // A head read whole, before anything of its body: the refusal its framing earns (the
  // Transfer-Encoding lines read whole, Host), or none.
  std::optional<Reply> framing_refusal();
  // A step of a request on the I/O thread (`step`: what it was doing) could not get memory: the
  // request is refused as node busy, with a line.
  Reply short_of_memory(const char* step);
  // On the job's thread, when its answer cannot be handed over: shuts the socket, unless the I/O
  // thread has closed it (its descriptor may then be another connection's).
  void shut_from_job_thread() noexcept;

  std::shared_ptr<Transport> server_;
  net::ip::address peer_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  http::response<http::string_body> response_;
  http::response<http::empty_body> interim_;
  RunHead run_head_;
  Phase phase_ = Phase::idle;
  Clock::time_point waiting_since_ = Clock::now();
  Clock::time_point read_at_ = Clock::now();  // when the last request was read whole
  bool body_too_large_ = false;
  bool body_unread_ = false;  // the request announced a body that was not read
  bool uploading_ = false;    // counted among the connections reading a body
  Clock::time_point body_progress_at_ = Clock::now();
  std::size_t body_seen_ = 0;  // the body bytes read by then
  bool job_ = false;           // counted among the jobs not yet answered
  // The running job's own cancel flag, raised when its caller goes or a stop gives up on it.
  std::shared_ptr<std::atomic<bool>> job_cancel_;
  std::uint64_t watch_ = 0;  // the caller watch in progress; 0: none
  std::uint64_t last_watch_ = 0;
  std::size_t discarded_ = 0;
  HandlerRoom answer_room_;  // the handing over of a job's answer
  // The reads of the request being read, and what they last ended with (framed_reads.cpp).
  RequestReads reads_;
  RequestReads::Part read_part_ = RequestReads::Part::head;
  bool close_after_answer_ = false;  // HTTP/1.0 with a transfer coding
  // Taken by the I/O thread to close the socket and by a job's thread to shut it.
  std::mutex socket_mutex_;
  bool socket_closed_ = false;
};

class Transport final : public HttpTransport, public std::enable_shared_from_this<Transport> {
 public:
  // `start_thread` starts the job pool's threads and the I/O thread.
  Transport(Routes routes, TransportLimits limits, ThreadStarter start_thread, TransportFaults faults = {});

  // acceptor.cpp
  tf::Result<std::uint16_t, std::error_code> bind(BindAddress address, std::uint16_t port);
  // Starts the job pool's threads, then the I/O thread, which accepts from then on. When a thread
  // cannot start, the threads started end and are joined, the listener closes and the start's
  // error is returned.
  tf::Status<std::error_code> run();

  std::uint16_t port() const override { return port_; }
  std::size_t jobs_in_flight() const override { return jobs_.load(); }
  bool serving() const override { return serving_.load(); }

  // drain.cpp
  void stop() override;
  // A new job's cancel flag: raised by a stop that gives up waiting (already raised when the stop
  // has come to that), and by the caller watch when the job's caller has gone. Any thread.
  std::shared_ptr<std::atomic<bool>> job_cancel_flag();
  // Jobs admitted and not yet answered, which a stop waits for. I/O thread only (the answer reads
  // the drain's state).
  void job_admitted();
  void job_answered();

  // slots.cpp
  // Lowers the connection cap to what the descriptor limit leaves once the descriptors held now,
  // those kept for the job slots and the newcomer's are counted (http_transport.hpp). Before the
  // I/O thread starts.
  void fit_cap_to_descriptors();
  // Reserves a job slot unless every slot is taken. I/O thread only.
  bool try_take_slot();
  // Any thread.
  void give_back_slot();
  // Connections reading a run body, within the peer's share; when every upload is taken, a
  // stalled one makes room if it can (displace_stalled_upload). I/O thread only.
  bool try_start_upload(const net::ip::address& peer);
  void end_upload(const net::ip::address& peer);
  void connection_closed(const net::ip::address& peer);

  // A connection dropped without its close. I/O thread only; asks the heap for nothing.
  void connection_abandoned(const net::ip::address& peer) noexcept {
    ++abandoned_;
    abandoned_peer_ = peer;
  }

  bool draining() const { return draining_; }
  const Routes& routes() const { return routes_; }
  const TransportFaults& faults() const { return faults_; }
  const TransportLimits& limits() const { return limits_; }
  JobPool& pool() { return pool_; }
  // Any thread.
  ServingLines& lines() { return lines_; }
  // The I/O loop's own executor (not a type-erased one, which would ask the heap for its own
  // wrapping of a handler instead of the handler's allocator). Any thread.
  net::io_context::executor_type io_executor() { return ioc_.get_executor(); }
  std::array<char, kReadChunk>& discard_buffer() { return discard_buffer_; }

 private:
  // acceptor.cpp
  // The I/O thread's body: arms the accept and runs the loop until the stop's end. A failure
  // escaping a connection's handler ends that connection alone (logged) and the loop serves on; a
  // newcomer lost with the accept's handler is closed (logged) and a shortage of memory in the
  // loop's own handlers (marked by LoopStep) is logged, and the loop serves on, arming the accept
  // again after the back-off if none is outstanding. Any other failure of the loop's own handlers
  // ends serving through end_serving, after which the loop runs only the stop's steps and the
  // answers that can no longer be written.
  void serve();
  // Sorts a failure that left the loop: a connection's, the accept's, the loop's own (`shortage`:
  // for want of memory), or one after the end.
  void loop_failure(const char* what, bool shortage) noexcept;
  // Logs the failure of the connections dropped by it, or of an unknown connection.
  void connection_failed(const char* what) noexcept;
  // Serving has ended before the stop's end: logs why, closes the listener and every connection,
  // cancels the jobs in flight, lets a stop end without waiting on answers that cannot be written
  // and tells the routes. On the I/O thread, between two runs of the loop.
  void end_serving(const char* why) noexcept;
  // Arms the accept unless one is outstanding, the back-off waits, or serving or the listener has
  // ended. A loop step of its own.
  void resume_accepting();
  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  // The accept's handler was dropped unrun: the loop failed as the newcomer was set up.
  void accept_dropped() noexcept {
    accepting_ = false;
    accept_lost_ = true;
  }

  // The handlers of the accept and of its back-off, each kept in a room of the transport's so that
  // arming them asks the heap for nothing. Each says when it is no longer outstanding: as it runs,
  // and when it is dropped unrun (a failure inside the loop as its operation completes destroys
  // the operation with its handler), so that an accept is armed again whatever happened.
  struct AcceptHandler {
    std::shared_ptr<Transport> self;  // none once run (or moved from)
    HandlerRoom* room;

    AcceptHandler(std::shared_ptr<Transport> t, HandlerRoom* r) noexcept : self(std::move(t)), room(r) {}
    AcceptHandler(AcceptHandler&&) noexcept = default;
    AcceptHandler& operator=(AcceptHandler&&) = delete;
    ~AcceptHandler() {
      if (self) self->accept_dropped();
    }
    using allocator_type = RoomAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(room); }
    void operator()(beast::error_code ec, tcp::socket socket);
  };
  struct BackoffHandler {
    std::shared_ptr<Transport> self;
    HandlerRoom* room;

    BackoffHandler(std::shared_ptr<Transport> t, HandlerRoom* r) noexcept : self(std::move(t)), room(r) {}
    BackoffHandler(BackoffHandler&&) noexcept = default;
    BackoffHandler& operator=(BackoffHandler&&) = delete;
    ~BackoffHandler() {
      if (self) self->backoff_waiting_ = false;
    }
    using allocator_type = RoomAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(room); }
    void operator()(beast::error_code ec);
  };
  // Counts the newcomer from `peer` (refused: closed) and begins to serve it. A failure here is
  // the newcomer's: it is thrown with the newcomer closed and its count given back.
  void start_connection(tcp::socket socket, const net::ip::address& peer, const beast::error_code& peer_ec);

  // Marks one of the loop's own handlers while it runs: an exception leaving it is the loop's
  // failure, not a connection's.
  class LoopStep {
   public:
    explicit LoopStep(Transport& t) : t_(t), exceptions_(std::uncaught_exceptions()) {}
    ~LoopStep() {
      if (std::uncaught_exceptions() > exceptions_) t_.loop_failed_ = true;
    }
    LoopStep(const LoopStep&) = delete;
    LoopStep& operator=(const LoopStep&) = delete;

   private:
    Transport& t_;
    int exceptions_;
  };

  // slots.cpp
  // Counts a newcomer from `peer`, making room for it first when the peer holds its share or
  // every connection is taken (give_way_at_cap, else displace_own); false when nothing gave way
  // (the newcomer is then refused).
  bool admit_connection(const net::ip::address& peer);
  // Closes `peer`'s own connection that has waited longest for a request or lingered longest
  // after a refusal, else the one whose head has been arriving longest once that is stale;
  // false when there is none.
  bool displace_own(const net::ip::address& peer);
  // Every connection is taken and a newcomer whose address holds `newcomer_holds` comes (0 when
  // accepting failed for want of descriptors): closes a connection of an address that holds
  // more than newcomer_holds + 1, the address holding the most first, and of it the least useful
  // (waiting or lingering, then a stale head, a fresh head, an upload, an answer being written;
  // never a job), the longest so first; false when there is none.
  bool give_way_at_cap(std::size_t newcomer_holds);
  // Every upload is taken and a newcomer's address holds `newcomer_uploads`: closes an upload
  // that has not grown for over kStalledUpload, of an address that holds more than
  // newcomer_uploads + 1 uploads, the address holding the most first, and of it the one stalled
  // longest; false when there is none.
  bool displace_stalled_upload(std::size_t newcomer_uploads);

  // drain.cpp
  void begin_drain();
  void finish_drain();
  void close_all();
  // Raises the cancel flag of every job in flight and of every job admitted from here on. Any
  // thread.
  void cancel_jobs();
  std::size_t unanswered_count();

  Routes routes_;
  TransportLimits limits_;
  TransportFaults faults_;
  ServingLines lines_;  // before the threads that write them, so it outlives them
  std::atomic<bool> serving_{true};
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  net::steady_timer backoff_{ioc_};  // the accept back-off, and a stop's last moment
  ThreadStarter start_thread_;
  JobPool pool_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::atomic<std::size_t> jobs_{0};
  std::mutex cancel_mutex_;
  bool cancelled_ = false;  // the stop has given up waiting for the jobs left
  std::vector<std::weak_ptr<std::atomic<bool>>> job_cancel_flags_;
  std::uint16_t port_ = 0;
  std::thread io_thread_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::atomic<bool> stop_requested_{false};  // stopped_, for the I/O thread
  std::mutex answers_mutex_;
  std::condition_variable answers_cv_;
  std::size_t unanswered_ = 0;
  // The I/O thread has begun the drain: no job is admitted from then on.
  bool drain_begun_ = false;
  // Serving ended by a failure: no answer can be written any more, so a stop waits for none.
  bool ended_ = false;

  // What one client address holds.
  struct Share {
    std::size_t connections = 0;
    std::size_t uploads = 0;
  };

  // The I/O thread's own.
  std::vector<std::weak_ptr<Session>> sessions_;
  std::size_t open_connections_ = 0;
  // max_connections, or less when the descriptor limit leaves room for fewer.
  std::size_t connection_cap_ = 0;
  std::size_t uploads_ = 0;
  std::map<net::ip::address, Share> shares_;  // the addresses with a connection open
  bool draining_ = false;
  bool last_answers_ = false;
  bool loop_failed_ = false;                       // an exception left one of the loop's own handlers
  bool accepting_ = false;                         // an accept is outstanding
  bool accept_lost_ = false;                       // its handler was dropped unrun by a failure
  bool backoff_waiting_ = false;                   // the accept's back-off timer is armed
  bool back_off_ = false;                          // the loop runs for a back-off before accepting again
  HandlerRoom accept_room_;                        // the accept's handler
  HandlerRoom backoff_room_;                       // the back-off's handler
  std::size_t abandoned_ = 0;                      // connections dropped by a failure, not yet logged
  net::ip::address abandoned_peer_;                // the last of them
  std::array<char, kReadChunk> discard_buffer_{};  // bytes read only to be dropped
};

}  // namespace nightweave_core::agent_server::transport
