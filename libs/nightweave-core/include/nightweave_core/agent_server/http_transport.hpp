#pragma once
// The agent's HTTP transport: one I/O thread accepts connections and reads requests under fixed
// limits, answers the health routes itself, and hands each admitted job to a blocking pool, so a
// job never holds up accepting, reading or the health replies.
//
// What one connection can make the process hold is bounded: its read buffer holds at most a head,
// a body and a small margin (a chunk line or trailer section past its bound is refused at once),
// and its body at most the body limit. A connection waits idle_timeout for the first byte of each
// request, then request_timeout for the whole head; a run body must arrive within body_timeout of
// its head. At most max_uploads connections read a run body at once, and at most
// max_uploads_per_address of one client address. When all max_uploads are taken, an upload whose
// body has not grown for over a second gives way to the newcomer's, if it belongs to an address
// that holds more uploads than the newcomer's will hold with it (the address holding the most
// first, and of it the upload stalled longest); otherwise the newcomer is answered 503
// {"detail":"node busy"} before its body.
//
// A job slot is a job, not an upload: it is taken once the whole body has arrived and the route's
// cheap checks have passed, so a refusal (415, 413, 400, 422) is never turned into a 503, and held
// until the job has answered. With every slot taken a job is answered 503 {"detail":"node busy"}.
// While a job runs its connection is watched, and a caller that goes meanwhile is found however it
// goes: a reset or any other error on the connection, or the end of the caller's stream. An end of
// stream cannot tell a caller that closed its socket from one that only shut its sending side and
// still reads, so, as HTTP servers and proxies commonly do, it is taken for a caller that has
// gone: a caller that half-closes while its job runs is not answered. The job is then cancelled
// (its runtime request is cut off, and it books nothing unless it had already booked: an answer is
// booked just before it is written) and the connection closed. What the caller sends meanwhile is
// kept in the connection's read buffer for the requests that follow; they go unanswered when the
// caller goes before its job has answered. A caller that sends more than that buffer holds while
// its job runs is taken for gone as well: what it sent beyond could not be read, nor a leave
// behind it seen.
//
// A client address holds at most max_connections_per_address connections: its newcomer beyond
// that displaces the address's own connection that has waited longest for a request or lingered
// longest after a refusal, else its own whose head has been arriving longest, from its first
// byte, once that is over a second; never another address's. At max_connections open
// connections a connection gives way only from an address that holds more connections than the
// newcomer's address will hold with it, the address holding the most first, whatever that
// connection is doing but running a job: of that address the least useful gives way (waiting or
// lingering, then a stale head, a fresh head, an upload, an answer being written, each the one so
// the longest first); when no address holds that many, the newcomer's own address's connection
// gives way as beyond its share. When accepting fails for want of descriptors or memory the same
// holds as for a newcomer from an address holding none. With nothing to give way the newcomer is
// closed at once, or (out of descriptors) accepting backs off for accept_backoff.
//
// Descriptors are budgeted so that, when they run short, a newcomer is refused by the rule above
// and an admitted job never lacks one: at its start the transport counts the descriptors the
// process holds and takes its limit (the soft RLIMIT_NOFILE), keeps descriptors_per_job free for
// each job slot and one for the newcomer that is accepted before the rule can close it, and lowers
// the connection cap to what is left when that is under max_connections (at least one
// connection), saying so in a line. Descriptors the process opens later for other work are not
// counted: should they leave a job without one, its route says so (the agent answers 503
// {"detail":"node busy"}).
//
// A refusal sent before a body was read is followed by reading and discarding the rest (up to the
// body limit, within body_timeout) with the sending side shut, so the client reads the status
// instead of a reset. What a refused body stored is given back before its answer is written, and
// the request's head and the connection's read buffer as it begins to linger: a lingering
// connection holds nothing of its request.
//
// A run body's storage is asked for before any of it is stored: for a declared length at once,
// for chunks as they come (each within the body limit). When it cannot be had, that upload is
// answered 503 {"detail":"node busy"} with a line in the log, and the rest of its body dropped.
// Any other failure while serving one connection ends that connection alone, with a line; what it
// held (its place in its address's share, its upload, its job slot) is given back and every other
// connection is served on. A request whose route runs short of memory on the I/O thread (the health
// routes, the run route's check of the head and its admission) is answered 503 {"detail":"node
// busy"} with a line; any other failure there is answered 500.
//
// A shortage of memory never ends serving: an accept is always outstanding or armed again after
// accept_backoff, whatever failed. A newcomer whose socket cannot be set up is closed with a line,
// and its count given back; a step of the serving loop that cannot get memory (accepting, arming
// the accept) is logged, and accepting resumes after accept_backoff while every connection is
// served on. The accept and its back-off are armed without asking the heap. Any other failure of
// the serving loop itself (accepting, the back-off, the drain), and a shortage in a stop's steps,
// ends serving: a line says why, the listener closes so that callers are refused rather than left
// waiting, every connection closes, the jobs in flight are cancelled and the routes' serving_ended
// runs. A job that throws is answered 500 with a line; nothing on the job pool's threads can end
// the process.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "nightweave_core/thread_start.hpp"
#include "tf/result.hpp"

namespace nightweave_core::agent_server {

struct TransportLimits {
  std::size_t max_jobs_in_flight = 8;
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  // What a read buffer may hold beyond a head and a body: a pipelined head's worth.
  std::size_t read_margin_bytes = 16 * 1024;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(5)};
  std::size_t max_uploads = 32;
  std::size_t max_connections = 256;
  // What one client address may hold of those; beyond it the address's own least useful
  // connection gives way, or its newcomer is refused. The scheduler that sends the jobs needs a
  // connection per job slot and one for its health probes (nine): 32 connections (an eighth of the
  // cap, so eight addresses to fill it) leave it more than three times that, and 16 uploads (half
  // the cap) let it upload a job for every slot while as many earlier uploads still crawl in.
  std::size_t max_connections_per_address = 32;
  std::size_t max_uploads_per_address = 16;
  std::chrono::milliseconds accept_backoff{50};
  // Descriptors kept free for each job slot. An agent's job holds three for its own client of the
  // model runtime (the connection, and the wake-up pair of the HTTP library's event loop) and,
  // while a heartbeat is out, three more for that exchange with the scheduler (a few more for the
  // moment its name is looked up). Under a low descriptor limit each one kept lowers the connection
  // cap, and with it the share a client keeps against a crowd of addresses.
  std::size_t descriptors_per_job = 6;
  // How long a stop lets jobs in flight finish and answer before it cancels the rest.
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(8)};
  // How long a stop then gives the answers of the cancelled jobs to go out.
  std::chrono::milliseconds last_answer_timeout{std::chrono::seconds(1)};
};

struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty with an empty body
  std::string body;

  static Reply json(unsigned status, std::string body) { return {status, "application/json", std::move(body)}; }
  static Reply text(unsigned status, std::string body) {
    return {status, "text/plain; charset=utf-8", std::move(body)};
  }
};

// What the run route sees of the request head.
struct RunHead {
  std::optional<std::string> content_type;  // the first content-type header, as sent
};

// The run body, or why it could not be read.
struct BodyReadError {
  bool too_large = false;  // longer than the body limit
  std::string message;     // the transport's text for any other failure
};

// An admitted job, run on the blocking pool. `cancelled`, the job's own, is raised when a stop
// gives up waiting for it or when its caller goes (its connection is reset while the job runs):
// the job should end soon after and book nothing; after a stop its answer may still go out.
using RunJob = std::function<Reply(const std::atomic<bool>& cancelled)>;

class RunRoute {
 public:
  virtual ~RunRoute() = default;
  // On the I/O thread, before the body is read: an answer that makes reading it pointless (the
  // content-type refusal), or none. Must not block.
  virtual std::optional<Reply> before_body(const RunHead& head) const = 0;
  // On the I/O thread once the body has arrived, or failed to: the refusal of a request that is
  // no job (size, JSON, the request's fields), or the job. Cheap and never waits.
  virtual tf::Result<RunJob, Reply> admit(const RunHead& head, tf::Result<std::string, BodyReadError> body) = 0;
};

struct Routes {
  std::function<Reply()> health;     // GET /health, on the I/O thread
  std::function<Reply()> v1_health;  // GET /v1/health, on the I/O thread
  std::shared_ptr<RunRoute> run;     // POST /v1/run
  // Once, on the I/O thread, when serving has ended by a failure (not by stop()): the listener is
  // closed by then. Optional.
  std::function<void()> serving_ended;
};

// Points at which a test makes the transport fail as the system can: each, when set, is called
// there and may throw (std::bad_alloc, say). None is set outside tests.
struct TransportFaults {
  // On the I/O thread, before a run body's storage grows to hold `bytes`.
  std::function<void(std::size_t bytes)> body_storage;
  // On the I/O thread, as the acceptor takes a new connection: a failure of the loop itself.
  std::function<void()> accepted;
  // On the I/O thread, as a newly accepted socket is set up for the loop, before the accept's
  // handler runs: a failure there drops the handler unrun and closes the socket, as the loop's own
  // allocation for a new socket does when memory is short.
  std::function<void()> socket_setup;
  // On the I/O thread, as the accept is armed (as serving begins, after each newcomer and after a
  // back-off): a failure of the loop itself.
  std::function<void()> accept_arming;
  // On the I/O thread, as a connection just accepted and counted begins to be served: a failure
  // of that connection.
  std::function<void()> connection_start;
  // On a job's thread, once the job has run, before its answer is handed to the I/O thread.
  std::function<void()> answer_handover;
  // On the I/O thread, as an admitted job is handed to the job pool, its slot taken.
  std::function<void()> job_handover;
};

enum class BindAddress { loopback, any };

// The serve task. It runs until stop(), until its serving loop fails (see above), or until the
// process ends: releasing the last handle does not stop it.
class HttpTransport {
 public:
  // Binds the address at the port (0: an ephemeral port) and starts serving: the job pool's
  // max_jobs_in_flight threads, then the I/O thread, each through `start_thread` (by default
  // std::thread). When one cannot start, the threads already started end and are joined, the
  // listener closes and the start's error is returned.
  static tf::Result<std::shared_ptr<HttpTransport>, std::error_code> start(BindAddress address, std::uint16_t port,
                                                                           Routes routes, TransportLimits limits = {},
                                                                           ThreadStarter start_thread = {},
                                                                           TransportFaults faults = {});
  virtual ~HttpTransport() = default;

  virtual std::uint16_t port() const = 0;
  // Job slots taken: jobs admitted whose run has not ended.
  virtual std::size_t jobs_in_flight() const = 0;
  // False once serving has ended, by stop() or by a failure of the serving loop. Any thread.
  virtual bool serving() const = 0;
  // Drains: stops accepting and closes every connection that holds no job, lets the jobs in
  // flight finish and answer for up to drain_timeout, then cancels the rest (their runtime
  // requests end, nothing of theirs is booked), gives their answers up to last_answer_timeout,
  // closes every connection and waits for the threads. Never call it from a route.
  virtual void stop() = 0;
};

}  // namespace nightweave_core::agent_server
