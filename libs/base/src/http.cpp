#include "tf/http.hpp"

#include "tf/encoding.hpp"

#include <curl/curl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>

namespace tf::http {
namespace {

// ---- libcurl's memory ------------------------------------------------------------------------
//
// Every block libcurl asks for (installed by curl_global_init_mem, the first call into libcurl of
// the process) comes from the global operator new, nothrow form: a failure there is the same
// shortage as anywhere else in the program, and a program that replaces operator new (the tests'
// allocation faults) reaches libcurl's allocations too. Each block carries its size in a head of
// max_align_t's alignment, so that realloc can copy and the pointers handed out keep the alignment
// malloc's would have. A failed allocation is counted on the thread that asked: an exchange that
// sees the count move while it runs was short of memory, whatever libcurl made of it.

struct alignas(std::max_align_t) BlockHead {
  std::size_t size;
};
constexpr std::size_t kHead = sizeof(BlockHead);
static_assert(kHead % alignof(std::max_align_t) == 0);

// libcurl's allocations that failed on this thread so far.
constinit thread_local std::uint64_t curl_shortages_here = 0;

std::atomic<AllocationFault> allocation_fault{nullptr};

void* take_block(std::size_t size) noexcept {
  void* raw = nullptr;
  const AllocationFault fault = allocation_fault.load(std::memory_order_acquire);
  if (size <= std::numeric_limits<std::size_t>::max() - kHead && (fault == nullptr || !fault())) {
    raw = ::operator new(kHead + size, std::nothrow);
  }
  if (raw == nullptr) {
    ++curl_shortages_here;
    return nullptr;
  }
  ::new (raw) BlockHead{size};
  return static_cast<unsigned char*>(raw) + kHead;
}

BlockHead* head_of(void* block) noexcept {
  return reinterpret_cast<BlockHead*>(static_cast<unsigned char*>(block) - kHead);
}

void release_block(void* block) noexcept {
  if (block != nullptr) ::operator delete(static_cast<void*>(head_of(block)));
}

void* block_malloc(std::size_t size) { return take_block(size); }

void block_free(void* block) { release_block(block); }

// As C's realloc: a null block is a new one; on failure the block is left as it was.
void* block_realloc(void* block, std::size_t size) {
  if (block == nullptr) return take_block(size);
  void* grown = take_block(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, std::min(size, head_of(block)->size));
  release_block(block);
  return grown;
}

char* block_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  void* copy = take_block(size);
  if (copy != nullptr) std::memcpy(copy, text, size);
  return static_cast<char*>(copy);
}

void* block_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
    ++curl_shortages_here;  // as calloc's own ENOMEM
    return nullptr;
  }
  void* block = take_block(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

// Whether libcurl is set up: once it is, for good. A set-up that failed is tried again by the
// next call, and no other call into libcurl is made meanwhile (libcurl would set itself up with
// the C library's allocator, and a block of one could reach the other's free).
std::atomic<bool> curl_ready{false};

bool set_up_curl() noexcept {
  if (curl_ready.load(std::memory_order_acquire)) return true;
  static std::mutex setting_up;
  std::lock_guard lock(setting_up);
  if (curl_ready.load(std::memory_order_relaxed)) return true;
  // Our functions are libcurl's from its first allocation on: nothing it holds was taken
  // elsewhere. (Were the library set up already by another caller, it would keep its own and
  // ignore these, so no block could cross either way.)
  if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, block_malloc, block_free, block_realloc, block_strdup, block_calloc) !=
      CURLE_OK) {
    return false;
  }
  curl_ready.store(true, std::memory_order_release);
  return true;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

Error builder_error(bool out_of_memory = false) {
  return {ErrorKind::builder, "builder error", false, false, out_of_memory};
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An absolute http(s) URL with a host, or nothing can be sent. no_memory is set when the URL could
// not be looked at for want of memory.
bool url_is_buildable(const std::string& url, bool& no_memory) {
  UrlHandle u(curl_url());
  if (!u) {
    no_memory = true;
    return false;
  }
  const auto done = [&no_memory](CURLUcode code) {
    if (code == CURLUE_OUT_OF_MEMORY) no_memory = true;
    return code == CURLUE_OK;
  };
  if (!done(curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0))) return false;
  char* scheme = nullptr;
  if (!done(curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0))) return false;
  const bool web = ascii_iequal(scheme, "http") || ascii_iequal(scheme, "https");
  curl_free(scheme);
  char* host = nullptr;
  if (!done(curl_url_get(u.get(), CURLUPART_HOST, &host, 0))) return false;
  const bool has_host = host[0] != '\0';
  curl_free(host);
  return web && has_host;
}

bool header_value_ok(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// Whether the kept connection on this socket may carry another request: nothing waits to be read
// on it and its peer has not closed it. Bytes nobody asked for (a second reply, an answer meant
// for another connection) would be read as the next request's answer. No socket: nothing is kept,
// and the next exchange connects afresh.
bool connection_quiet(int socket) {
  if (socket < 0) return true;
  pollfd p{socket, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

// Whether bytes wait to be read on the socket now (an end of stream alone is not a byte).
bool bytes_waiting(int socket) {
  if (socket < 0 || connection_quiet(socket)) return false;
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// One exchange in flight: the handle, its options and what the callbacks gather.
struct Exchange {
  const Request& request;
  const StreamHandlers* handlers = nullptr;  // null: gather the body into response
  const std::atomic<bool>* cancel = nullptr;
  // A Client's handles, borrowed: the exchange may reuse the connection they keep. Null: the
  // exchange makes its own and forbids reuse.
  CURL* kept_easy = nullptr;
  CURLM* kept_multi = nullptr;
  // With kept handles: the socket of the connection the exchange left open, or -1.
  int kept_socket = -1;
  // Connections made for this exchange (none: it went over the one kept from before).
  long new_connections = 0;
  // Why the last socket tried for a connection could not be made (errno), or 0.
  int socket_error = 0;

  EasyHandle easy;
  HeaderList header_list;
  Response response;
  std::vector<Header> pending_headers;  // headers of the response being received
  bool head_done = false;               // a final (non-1xx) head has been received
  bool head_delivered = false;          // on_head has been called
  bool stopped = false;                 // a handler asked to stop, or the cap was reached
  bool cancelled = false;
  // libcurl, or our own keeping of what arrived (a handler's included), could not get memory.
  bool out_of_memory = false;
  // What a handler threw other than std::bad_alloc: thrown again once the transfer is put away.
  std::exception_ptr thrown;
  // libcurl's failed allocations on this thread when the exchange began (a Client's: when its
  // send began, before any handle of its was made again).
  std::uint64_t shortages_before = curl_shortages_here;

  explicit Exchange(const Request& r) : request(r) {}

  // Whether an allocation of libcurl's failed on this thread since the exchange began.
  bool curl_was_short() const { return curl_shortages_here != shortages_before; }

  // What came of a step of the exchange (configure, run), marked out of memory when libcurl could
  // not get memory during the exchange, whatever code it then returned: a step that succeeded
  // even so fails as the shortage. Only a cancel is left as it is (the caller ended the exchange).
  Result<Unit, Error> marked(Result<Unit, Error> step) {
    if (!curl_was_short()) return step;
    out_of_memory = true;
    if (step) return err(failure(CURLE_OUT_OF_MEMORY));
    Error e = std::move(step).error();
    if (e.kind != ErrorKind::cancelled) e.out_of_memory = true;
    return err(std::move(e));
  }

  CURL* handle() const { return kept_easy != nullptr ? kept_easy : easy.get(); }

  bool deliver_head() {
    if (head_delivered) return !stopped;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(handle(), CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    response.headers = pending_headers;
    if (handlers && handlers->on_head && !handlers->on_head(response.status, response.headers)) {
      stopped = true;
    }
    return !stopped;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self->pending_headers.clear();
      self->head_done = false;
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->handle(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) self->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // Nothing thrown passes through libcurl: a header that cannot be kept ends the transfer.
      try {
        self->pending_headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
      } catch (const std::bad_alloc&) {
        self->out_of_memory = true;
        return 0;
      }
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    // Nothing thrown passes through libcurl: the transfer ends, and run() reports what was thrown.
    try {
      return self->take_body(std::string_view(data, size * count));
    } catch (const std::bad_alloc&) {
      self->out_of_memory = true;
    } catch (...) {
      self->thrown = std::current_exception();
    }
    return CURL_WRITEFUNC_ERROR;
  }

  size_t take_body(std::string_view chunk) {
    if (cancel && cancel->load()) {
      cancelled = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (handlers) {
      if (handlers->on_chunk && !handlers->on_chunk(chunk)) {
        stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
      return chunk.size();
    }
    const std::size_t room = request.max_body_bytes - response.body.size();
    if (chunk.size() > room) {
      response.body.append(chunk.substr(0, room));
      response.body_truncated = true;
      stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    response.body.append(chunk);
    return chunk.size();
  }

  // Keeps a shortage of memory an option reported (those whose text libcurl copies).
  void note(CURLcode code) {
    if (code == CURLE_OUT_OF_MEMORY) out_of_memory = true;
  }

  // Makes the connection's socket, close-on-exec, and keeps why it could not be made.
  static curl_socket_t open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Exchange*>(self_ptr);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    self->socket_error = fd < 0 ? errno : 0;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  Result<Unit, Error> configure() {
    bool no_memory = false;
    if (!url_is_buildable(request.url, no_memory)) return err(builder_error(no_memory));
    for (const auto& h : request.headers) {
      if (h.name.empty() || !header_value_ok(h.name) || !header_value_ok(h.value) ||
          h.name.find(':') != std::string::npos) {
        return err(builder_error());
      }
    }
    if (kept_easy == nullptr) {
      easy.reset(curl_easy_init());
      // With the library set up, libcurl refuses a handle only when it cannot get memory for it.
      if (!easy) return err(builder_error(true));
    } else {
      curl_easy_reset(kept_easy);  // the options go; the open connection stays with the multi handle
    }
    CURL* h = handle();
    note(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    note(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // As OpenSSL reads them: a named bundle replaces the built-in one (an unreadable one adds
    // nothing), and a named folder of hashed certificates is searched as well.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      note(curl_easy_setopt(h, CURLOPT_CAINFO, ::access(file, R_OK) == 0 ? file : nullptr));
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) note(curl_easy_setopt(h, CURLOPT_CAPATH, dir));
    if (kept_easy == nullptr) {
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
    const long timeout_ms = request.timeout.count() > 0 ? static_cast<long>(request.timeout.count()) : 1L;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    if (request.follow_redirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
      note(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    } else {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);

    const std::string& m = request.method;
    const bool has_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m.empty() || m.find_first_of(" \r\n") != std::string::npos) return err(builder_error());
    if (m == "GET" && !has_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (has_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      }
      if (m != "POST") note(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()));
    }

    // libcurl refuses an entry only when it cannot get memory for it.
    const auto append = [this](const char* line) {
      curl_slist* head = curl_slist_append(header_list.get(), line);
      if (head == nullptr) return false;
      if (!header_list) header_list.reset(head);  // the first entry heads the list; later ones join it
      return true;
    };
    for (const auto& hd : request.headers) {
      std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
      if (!append(line.c_str())) return err(builder_error(true));
    }
    // No "Expect: 100-continue" round trip: bodies here are small and servers vary.
    if (!append("Expect:")) return err(builder_error(true));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    if (out_of_memory) return err(failure(CURLE_OUT_OF_MEMORY));
    return Unit{};
  }

  Error failure(CURLcode code) const {
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
    const bool no_memory = out_of_memory || code == CURLE_OUT_OF_MEMORY;
    if (head_done || head_delivered)
      return {ErrorKind::body, "request or response body error", timed_out, false, no_memory};
    const bool out_of_descriptors = socket_error == EMFILE || socket_error == ENFILE;
    return {ErrorKind::send, fmt::format("error sending request for url ({})", request.url), timed_out,
            out_of_descriptors, no_memory};
  }

  // Keeps a shortage of memory the multi interface reported; whether the call failed.
  bool failed(CURLMcode code) {
    if (code == CURLM_OUT_OF_MEMORY) out_of_memory = true;
    return code != CURLM_OK;
  }

  // Drives the transfer, looking at the cancel flag between polls.
  Result<Unit, Error> run() {
    MultiHandle own_multi;
    CURLM* multi = kept_multi;
    if (multi == nullptr) {
      own_multi.reset(curl_multi_init());
      // As for an easy handle: only for want of memory.
      if (!own_multi) return err(builder_error(true));
      multi = own_multi.get();
    }
    CURL* easy_handle = handle();
    if (failed(curl_multi_add_handle(multi, easy_handle))) return err(builder_error(out_of_memory));
    int running = 1;
    while (running) {
      if (failed(curl_multi_perform(multi, &running))) break;
      if (!running) break;
      if (cancel && cancel->load()) {
        cancelled = true;
        break;
      }
      // A wait that fails otherwise only ends sooner: the next perform sees to the transfer.
      if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) == CURLM_OUT_OF_MEMORY) {
        out_of_memory = true;
        break;
      }
    }
    CURLcode code = CURLE_OK;
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_handle) {
        code = msg->data.result;
        finished = true;
      }
    }
    curl_easy_getinfo(easy_handle, CURLINFO_NUM_CONNECTS, &new_connections);
    if (kept_multi != nullptr && finished && code == CURLE_OK) {
      // Asked while the handle is still in the multi handle, whose cache keeps the connection.
      curl_socket_t socket = CURL_SOCKET_BAD;
      if (curl_easy_getinfo(easy_handle, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD) {
        kept_socket = static_cast<int>(socket);
      }
    }
    curl_multi_remove_handle(multi, easy_handle);
    if (thrown) std::rethrow_exception(thrown);
    if (cancelled) return err(Error{ErrorKind::cancelled, "request cancelled", false});
    if (!finished) return err(failure(CURLE_RECV_ERROR));
    if (out_of_memory) return err(failure(code));
    if (stopped) return Unit{};  // cut off on purpose: a handler or the size cap
    if (code != CURLE_OK) return err(failure(code));
    try {
      deliver_head();  // an empty body: the head has not been handed over yet
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      return err(failure(code));
    }
    return Unit{};
  }
};

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return &h.value;
  }
  return nullptr;
}

void initialize() { (void)set_up_curl(); }

void set_allocation_fault_for_tests(AllocationFault fault) noexcept {
  allocation_fault.store(fault, std::memory_order_release);
}

Result<Response, Error> send(const Request& request) { return send(request, nullptr); }

Result<Response, Error> send(const Request& request, const std::atomic<bool>* cancel) {
  // Without libcurl set up nothing is asked of it: the set-up is tried again by the next exchange.
  if (!set_up_curl()) return err(builder_error(true));
  Exchange ex(request);
  ex.cancel = cancel;
  if (auto r = ex.marked(ex.configure()); !r) return err(std::move(r).error());
  if (auto r = ex.marked(ex.run()); !r) return err(std::move(r).error());
  return std::move(ex.response);
}

Result<StreamOutcome, Error> stream(const Request& request, const StreamHandlers& handlers,
                                    const std::atomic<bool>* cancel) {
  if (!set_up_curl()) return err(builder_error(true));
  Exchange ex(request);
  ex.handlers = &handlers;
  ex.cancel = cancel;
  if (auto r = ex.marked(ex.configure()); !r) return err(std::move(r).error());
  if (auto r = ex.marked(ex.run()); !r) return err(std::move(r).error());
  return StreamOutcome{ex.response.status, ex.stopped};
}

struct Client::Handles {
  MultiHandle multi{curl_multi_init()};
  EasyHandle easy{curl_easy_init()};

  Handles() {
    // One connection at most, the one the last exchange left: it is the one looked at before reuse.
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  }
};

Client::Client() {
  // Without libcurl set up no handle is made: the first send makes them once it is.
  if (set_up_curl()) handles_ = std::make_unique<Handles>();
}

Client::~Client() = default;

Result<Response, Error> Client::send(const Request& request) { return send(request, nullptr); }

Result<Response, Error> Client::send(const Request& request, const std::atomic<bool>* cancel) {
  const std::uint64_t shortages_before = curl_shortages_here;
  // A kept connection that carries bytes nobody asked for, or that its peer closed, goes first.
  if (!connection_quiet(socket_)) drop_connection();
  if (!set_up_curl()) return err(builder_error(true));
  if (!handles_ || !handles_->multi || !handles_->easy) {
    // A previous exchange broke and new handles could not be made then: try again now.
    handles_ = std::make_unique<Handles>();
    if (!handles_->multi || !handles_->easy) return err(builder_error(true));  // as for the free send's
  }
  Exchange ex(request);
  ex.shortages_before = shortages_before;
  ex.cancel = cancel;
  ex.kept_easy = handles_->easy.get();
  ex.kept_multi = handles_->multi.get();
  // A request that cannot be built never reaches the connection.
  if (auto r = ex.marked(ex.configure()); !r) return err(std::move(r).error());
  auto ran = ex.marked(ex.run());
  socket_ = ex.kept_socket;
  last_new_connection_ = ex.new_connections > 0;
  if (last_new_connection_) ++connection_;
  // Only a whole exchange leaves a connection that may serve the next; anything else (a failure,
  // a cancel, a body cut off at the cap) drops it with the handles. Bytes left after the reply's
  // end are found when it is looked at next: by reusable(), or at the next exchange's start.
  reusable_ = ran && !ex.stopped && !ex.cancelled;
  if (!reusable_) drop_connection();
  if (!ran) return err(std::move(ran).error());
  return std::move(ex.response);
}

// Without handles there is no socket either (-1, which is quiet): the next exchange connects afresh.
bool Client::reusable() const { return reusable_ && connection_quiet(socket_); }

bool Client::unasked_bytes() const { return bytes_waiting(socket_); }

void Client::drop() {
  drop_connection();
  reusable_ = false;
}

void Client::drop_connection() {
  handles_.reset();
  socket_ = -1;
  ++connection_;
}

Error decode_error() { return {ErrorKind::decode, "error decoding response body", false}; }

}  // namespace tf::http
