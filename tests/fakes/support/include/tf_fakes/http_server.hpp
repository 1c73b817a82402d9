#pragma once
// A small HTTP/1.1 server for tests, plain or over TLS, one thread per connection. Each
// connection serves one request and is closed, or with keep-alive on, serves requests until the
// client closes it. Replies can be delayed, streamed in parts with
// pauses, or dropped, to play slow and broken peers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tf_fakes {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Only while the handler runs (empty in the server's log): whether the client has closed or reset
  // the request's connection, looked at now.
  std::function<bool()> client_gone;

  std::string path() const;                         // target before "?"
  std::string header(std::string_view name) const;  // "" when absent
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering at all.
  std::chrono::milliseconds delay{0};
  // When not empty, sent instead of body: the head without Content-Length, then each part with
  // part_delay before it, then the connection closes.
  std::vector<std::string> parts;
  std::chrono::milliseconds part_delay{0};
  // With parts: send the body with "Transfer-Encoding: chunked", one chunk per part.
  bool chunked = false;
  // With chunked parts: after the parts, break the body off in the middle of a chunk and close.
  bool truncate = false;
  // With parts: after the last part, send nothing for this long (or until the server stops)
  // before ending the body; plays a stalled transfer.
  std::chrono::milliseconds hold_after_parts{0};
  // Close the connection without answering.
  bool drop = false;

  static HttpReply json(int status, std::string body);
};

using Handler = std::function<HttpReply(const HttpRequest&)>;

// Fixed HTML pages by path (the query left out), `fallback` for every other path; a page may wait
// before it is sent. Pages are never cached.
struct Page {
  std::string body;
  std::chrono::milliseconds delay{0};
};
Handler html_pages(std::map<std::string, Page, std::less<>> pages, std::string fallback);

struct TlsFiles {
  std::string cert_chain_file;
  std::string private_key_file;
};

class HttpServer {
 public:
  // Binds the host (an IPv4 or IPv6 address) at the port (0: any free port) and starts serving;
  // throws boost::system::system_error when the address is not one or cannot be bound.
  explicit HttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt, std::uint16_t port = 0,
                      const std::string& host = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://HOST:PORT" or "https://HOST:PORT" (an IPv6 host in brackets)
  std::string base_url() const;
  // "HOST:PORT", by default "127.0.0.1:PORT"
  std::string authority() const;
  // Requests received so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  // Connections accepted so far.
  std::size_t accepted() const;
  // On: a reply with a whole body (not parts, not dropped) says "Connection: keep-alive" and the
  // connection waits for the next request. Applies to connections accepted from then on.
  void set_keep_alive(bool on);

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A latch for tests: wait() blocks until open() (or the owner's destruction).
class Gate {
 public:
  void open();
  void close();
  // Blocks while closed; returns false when it timed out.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Number of threads that have reached wait() so far.
  int arrivals() const;
  bool wait_for_arrivals(int count, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrivals_ = 0;
};

}  // namespace tf_fakes
