#pragma once
// HTTP client over libcurl. One call is one exchange on a connection of its own: nothing is
// shared between calls (no cookies, no connection reuse, no default headers of ours). A Client
// is the one exception: its exchanges may share a kept-alive connection (see below).
//
// TLS is always verified. The trusted roots are the system's, or the file named by
// SSL_CERT_FILE and the folder named by SSL_CERT_DIR when those are set (the usual OpenSSL
// convention); there is no way to turn verification off.
//
// Failures carry fixed descriptions:
//   builder   "builder error"                          the URL or request cannot be built
//   send      "error sending request for url (URL)"    no connection, TLS failure, no answer in time
//   body      "request or response body error"         the body broke off or timed out after the head
//   decode    "error decoding response body"           made by callers through decode_error()
//   cancelled "request cancelled"                      the cancel flag was raised
// A connection whose socket could not be made for want of a descriptor (the process's or the
// system's, EMFILE or ENFILE) is a send failure marked out_of_descriptors. The sockets made are
// close-on-exec. A failure for want of memory (libcurl's own, a handle or header list that could
// not be made, or what arrived that could not be kept, a handler's std::bad_alloc included) is
// marked out_of_memory and keeps the description of the step it broke. Nothing a handler throws
// passes through libcurl: a std::bad_alloc ends the exchange so, anything else is thrown again
// from the call once the exchange has been put away. A call may also throw std::bad_alloc itself
// when its own bookkeeping (a header line, a failure's description) cannot get memory.
//
// libcurl takes its memory from the program's operator new (nothrow), through functions of ours
// given to it as it is set up. Any allocation of libcurl's that fails on the exchange's thread
// while the exchange runs marks the exchange out_of_memory, whatever libcurl then made of it: a
// failure of another kind (a host "not resolved" because its address, numbers included, could not
// be kept, say) is marked so, and an exchange that libcurl finished even so fails as the shortage
// ("error sending request for url (URL)", or the body's description once the head has come). A
// cancelled exchange stays cancelled. Out of sight: the lookup of a host name, which libcurl runs
// on a thread of its own (a shortage there is the failed lookup it makes; addresses given as
// numbers and "localhost" are found on the exchange's thread), and the TLS library's memory.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tf/result.hpp"

namespace tf::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when not empty, or always for POST/PUT/PATCH
  // Covers the whole exchange: connecting, sending, the head and the whole body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  bool follow_redirects = false;  // at most 10 hops, http and https only
  // send(): the most body bytes kept in memory; a longer body is cut off there and marked.
  std::size_t max_body_bytes = std::size_t{1} << 20;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in order received
  std::string body;
  bool body_truncated = false;  // the body was longer than max_body_bytes

  bool is_success() const { return status >= 200 && status <= 299; }
  // First header with this name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

enum class ErrorKind { builder, send, body, decode, cancelled };

struct Error {
  ErrorKind kind;
  std::string message;  // the description above; never holds a body or a credential
  bool timed_out = false;
  bool out_of_descriptors = false;  // no socket for the connection: no descriptor was free
  bool out_of_memory = false;       // the exchange could not get memory for itself or what arrived
};

// Sets up the HTTP library for the process. The library asks for that before any other thread
// starts: a program calls this first thing on its main thread (each call below makes sure of it
// too, for tools and tests). Later calls do nothing. A set-up that fails (for want of memory) is
// tried again by the next call; an exchange that finds the library not set up fails as a builder
// error marked out_of_memory, having asked nothing of it.
void initialize();

// For tests: called before each block libcurl asks for, on the thread that asks; true fails that
// allocation as a shortage would. Null (the default) fails none here. Set it while no exchange runs.
using AllocationFault = bool (*)() noexcept;
void set_allocation_fault_for_tests(AllocationFault fault) noexcept;

// Sends the request and reads the whole body (up to max_body_bytes). Blocking.
Result<Response, Error> send(const Request& request);
// The same, cut off when the cancel flag is raised: it is looked at about every 100 ms even while
// nothing arrives, and a raised flag ends the call with ErrorKind::cancelled.
Result<Response, Error> send(const Request& request, const std::atomic<bool>* cancel);

// "error decoding response body", for callers whose reading of a body fails.
Error decode_error();

// ---- streaming ----------------------------------------------------------------------------

struct StreamHandlers {
  // Called once with the final status and headers, before the first chunk (also for an empty
  // body). Return false to stop before the body.
  std::function<bool(int status, const std::vector<Header>& headers)> on_head;
  // Called for each piece of the body as it arrives. Return false to stop.
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct StreamOutcome {
  int status = 0;
  bool stopped = false;  // a handler returned false
};

// Streams the response body. The request's timeout covers the whole exchange; the cancel flag,
// when given, is looked at about every 100 ms even while nothing arrives, and a raised flag ends
// the call with ErrorKind::cancelled. max_body_bytes does not apply.
Result<StreamOutcome, Error> stream(const Request& request, const StreamHandlers& handlers,
                                    const std::atomic<bool>* cancel = nullptr);

// ---- a client that keeps its connection ---------------------------------------------------

// Several exchanges, one after the other, with one peer that may keep the connection alive
// between them (the model runtime's requests). Each send() is as the free send() but may go over
// the connection the previous one left open; a peer that closed it gets a new one. Nothing else is
// carried over: no cookies, no headers, no options. An exchange that did not end whole (failed,
// cancelled, cut off by the size cap) takes its connection with it: the next one starts afresh.
// So does a connection on which bytes wait that nobody asked for (after the reply's end, or come
// while it was idle) or whose peer closed it: it is looked at by reusable() and before the next
// exchange, and a request never travels on it. Not for use from two threads at once.
//
// A look sees only bytes that have arrived: a reply on its way when the connection is looked at is
// read by the next exchange as its answer. So one client serves one caller's requests only (the
// agent makes one for each job), and a caller that asks requests of different kinds over it checks
// each reply for the shape its request expects and drops the connection (drop()) when one does not
// fit: the next exchange then goes over a new connection, whose first reply is its own.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response, Error> send(const Request& request);
  // The same, cut off when the cancel flag is raised (as the free send with a flag).
  Result<Response, Error> send(const Request& request, const std::atomic<bool>* cancel);
  // Whether the last exchange ended whole (or there was none) and the connection it left has
  // nothing waiting on it and is not closed by its peer (looked at now): only then may the next
  // exchange go over it.
  bool reusable() const;
  // Whether bytes nobody asked for wait on the kept connection now (looked at now; a peer that only
  // closed it is not that).
  bool unasked_bytes() const;
  // Names the connection the last exchange went over. It changes whenever the client makes a new
  // connection or drops the one it kept, and only then: two exchanges with the same number went
  // over one connection, one after the other.
  std::uint64_t connection() const { return connection_; }
  // Whether the last exchange made a new connection for itself.
  bool last_on_new_connection() const { return last_new_connection_; }
  // Closes the kept connection now (a reply that did not fit its request): the next exchange
  // connects afresh, and the client is not reusable() until one has ended whole.
  void drop();

 private:
  void drop_connection();

  struct Handles;
  std::unique_ptr<Handles> handles_;
  int socket_ = -1;  // of the connection the last exchange left open, or -1
  bool reusable_ = true;
  std::uint64_t connection_ = 0;
  bool last_new_connection_ = false;
};

// ---- helpers -------------------------------------------------------------------------------

// The standard reason phrase ("Unauthorized"), or "" for a code without one.
std::string_view reason_phrase(int status);
// "401 Unauthorized"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, space becomes "+",
// every other byte "%XX" (upper case); pairs joined with "&" in the given order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tf::http
