// The HTTP client against a real server on the loopback interface, plain and over TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "tf/http.hpp"
#include "tf/testing/env.hpp"
#include "tf_fakes/http_server.hpp"
#include "tf_fakes/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using tf::http::ErrorKind;
using tf_fakes::HttpReply;
using tf_fakes::HttpRequest;
using tf_fakes::HttpServer;

// Builds a GET with a 10-second timeout; the tests change the method, headers, body or timeout as
// they need.
tf::http::Request get(std::string url) {
  tf::http::Request r;
  r.url = std::move(url);
  r.timeout = 10s;
  return r;
}

// A port on which nothing listens: bound once, then released.
std::string closed_port_url() {
  std::uint16_t port;
  {
    // The server is in an inner scope so its destructor frees the port before the URL is used.
    HttpServer s([](const HttpRequest&) { return HttpReply{}; });
    port = s.port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/x";
}

TEST(HttpClient, SendsRequestAndReadsStatusHeadersAndBody) {
  HttpServer server([](const HttpRequest& req) {
    // Echoes the length of the request body. The body {"k":"v"} is 9 bytes, so the reply is
    // {"echo":9}.
    HttpReply r = HttpReply::json(201, "{\"echo\":" + std::to_string(req.body.size()) + "}");
    r.headers.emplace_back("X-Extra", "yes");
    return r;
  });
  tf::http::Request req = get(server.base_url() + "/v1/things?a=1");
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"k":"v"})";
  auto res = tf::http::send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"echo\":9}");
  // header() returns a pointer, null when the header is absent. The lookup ignores case: X-Extra
  // was sent and x-extra finds it.
  ASSERT_NE(res->header("x-extra"), nullptr);
  EXPECT_EQ(*res->header("x-extra"), "yes");
  EXPECT_FALSE(res->body_truncated);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/things?a=1");
  EXPECT_EQ(seen[0].body, R"({"k":"v"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The client adds no Authorization, Expect or Cookie header of its own. The server's header()
  // gives "" when a header is absent.
  EXPECT_EQ(seen[0].header("Authorization"), "");
  EXPECT_EQ(seen[0].header("Expect"), "");
  EXPECT_EQ(seen[0].header("Cookie"), "");
}

TEST(HttpClient, UnbuildableRequestsAreBuilderErrors) {
  // The URLs are empty, relative, an unsupported scheme, missing a host, unparseable, and a file
  // URL. Each must end as a builder error with the fixed message.
  for (const char* url : {"", "/v1/auth/refresh", "ftp://127.0.0.1/x", "http://", "not a url", "file:///etc/passwd"}) {
    auto res = tf::http::send(get(url));
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_EQ(res.error().kind, ErrorKind::builder) << url;
    EXPECT_EQ(res.error().message, "builder error") << url;
  }
  tf::http::Request bad_header = get("http://127.0.0.1:1/");
  // A CR LF inside a header value is rejected as a builder error even though the URL itself is
  // valid.
  bad_header.headers = {{"X-A", "one\r\nInjected: two"}};
  auto res = tf::http::send(bad_header);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message, "builder error");
}

TEST(HttpClient, RefusedConnectionNamesTheUrl) {
  const std::string url = closed_port_url();
  auto res = tf::http::send(get(url));
  ASSERT_FALSE(res.ok());
  // A refused connection is a send error whose message names the full URL.
  EXPECT_EQ(res.error().kind, ErrorKind::send);
  EXPECT_EQ(res.error().message, "error sending request for url (" + url + ")");
}

TEST(HttpClient, TimeoutBeforeTheHeadIsASendError) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    // The reply comes 20 seconds late against a 300ms timeout. No head arrives, so the error kind
    // is send with timed_out set.
    r.delay = 20s;
    return r;
  });
  tf::http::Request req = get(server.base_url() + "/slow");
  req.timeout = 300ms;
  auto res = tf::http::send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, ErrorKind::send);
  EXPECT_TRUE(res.error().timed_out);
  EXPECT_EQ(res.error().message, "error sending request for url (" + server.base_url() + "/slow)");
}

TEST(HttpClient, TimeoutCoversTheBodyToo) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.parts = {"{\"a\":", "1}"};
    r.part_delay = 2s;  // the first part already comes after the timeout
    return r;
  });
  tf::http::Request req = get(server.base_url() + "/stall");
  req.timeout = 500ms;
  auto res = tf::http::send(req);
  ASSERT_FALSE(res.ok());
  // The timeout is the same as in the previous test, but it is reported as a body error rather
  // than a send error.
  EXPECT_EQ(res.error().kind, ErrorKind::body);
  EXPECT_TRUE(res.error().timed_out);
  EXPECT_EQ(res.error().message, "request or response body error");
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  HttpServer server([](const HttpRequest& req) {
    if (req.path() == "/final") return HttpReply::json(200, "{}");
    HttpReply r;
    r.status = 302;
    r.headers = {{"Location", "/final"}};
    return r;
  });
  auto plain = tf::http::send(get(server.base_url() + "/start"));
  ASSERT_TRUE(plain.ok());
  // Without follow_redirects the 302 is returned as an ordinary result, with its Location header
  // readable.
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(*plain->header("Location"), "/final");

  tf::http::Request follow = get(server.base_url() + "/start");
  // With follow_redirects the relative Location /final is resolved against the server and its 200
  // reply is returned.
  follow.follow_redirects = true;
  auto followed = tf::http::send(follow);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "{}");
}

TEST(HttpClient, BodyReadIsCapped) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.body = std::string(100000, 'x');
    return r;
  });
  tf::http::Request req = get(server.base_url() + "/big");
  // Hitting the cap is not an error. The result is ok, the body is cut to exactly 1000 of the
  // 100000 bytes, and body_truncated is set.
  req.max_body_bytes = 1000;
  auto res = tf::http::send(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body_truncated);
  EXPECT_EQ(res->body.size(), 1000u);
}

TEST(HttpClient, TlsIsVerifiedAgainstTheConfiguredRoots) {
  tf_fakes::TestCa ca = tf_fakes::make_test_ca();
  HttpServer server([](const HttpRequest&) { return HttpReply::json(200, "{\"tls\":true}"); }, ca.server_files());
  const std::string url = server.base_url() + "/secure";

  tf::testing::ScopedEnv env;
  // With neither variable set the test CA is not trusted, and the failure is reported as the usual
  // send error naming the URL.
  env.set("SSL_CERT_FILE", std::nullopt);
  env.set("SSL_CERT_DIR", std::nullopt);
  auto untrusted = tf::http::send(get(url));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message, "error sending request for url (" + url + ")");

  env.set("SSL_CERT_FILE", ca.ca_cert);
  auto by_file = tf::http::send(get(url));
  ASSERT_TRUE(by_file.ok()) << by_file.error().message;
  EXPECT_EQ(by_file->body, "{\"tls\":true}");
  env.set("SSL_CERT_FILE", std::nullopt);

  // A hashed certificate folder, as SSL_CERT_DIR expects.
  const std::string dir = ca.dir + "/certs";
  // Copies the CA certificate into a folder and runs openssl rehash so the folder has the hashed
  // names. The command must exit with 0.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && cp '" + ca.ca_cert + "' '" + dir + "/' && openssl rehash '" + dir +
                         "' 2>/dev/null")
                            .c_str()),
            0);
  // The bundle file path does not exist, so success here comes from SSL_CERT_DIR alone.
  env.set("SSL_CERT_FILE", "/nonexistent-bundle.pem");
  env.set("SSL_CERT_DIR", dir);
  auto by_dir = tf::http::send(get(url));
  ASSERT_TRUE(by_dir.ok()) << by_dir.error().message;

  // The name must match too: the certificate is for 127.0.0.1 and localhost only.
  env.set("SSL_CERT_DIR", std::nullopt);
  env.set("SSL_CERT_FILE", ca.ca_cert);
  auto wrong_name = tf::http::send(get("https://127.0.0.2:" + std::to_string(server.port()) + "/secure"));
  EXPECT_FALSE(wrong_name.ok());
  // The server stops before the CA files are removed.
  server.stop();
  tf_fakes::remove_test_ca(ca);
}

TEST(HttpClientStream, DeliversHeadThenChunksInOrder) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.status = 200;
    r.parts = {"{\"status\":\"a\"}\n", "{\"status\":\"b\"}\n", "{\"status\":\"c\"}\n"};
    r.part_delay = 20ms;
    return r;
  });
  std::string events;
  tf::http::StreamHandlers h;
  // The head handler runs first; returning true lets the transfer go on to the chunks.
  h.on_head = [&](int status, const std::vector<tf::http::Header>&) {
    events += "head " + std::to_string(status) + ";";
    return true;
  };
  h.on_chunk = [&](std::string_view chunk) {
    events += std::string(chunk);
    return true;
  };
  auto res = tf::http::stream(get(server.base_url() + "/api/pull"), h);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->stopped);
  // Only the concatenation of the chunks is compared, so it does not matter how the transport
  // split or merged the three parts.
  EXPECT_EQ(events, "head 200;{\"status\":\"a\"}\n{\"status\":\"b\"}\n{\"status\":\"c\"}\n");
}

TEST(HttpClientStream, HandlersCanStopEarly) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.status = 404;
    r.body = "not here";
    return r;
  });
  int chunks = 0;
  tf::http::StreamHandlers h;
  // Returning false for the 404 head stops the exchange. The result is still ok, with stopped set,
  // and the chunk handler is never called.
  h.on_head = [](int status, const std::vector<tf::http::Header>&) { return status == 200; };
  h.on_chunk = [&](std::string_view) { return ++chunks, true; };
  auto res = tf::http::stream(get(server.base_url() + "/x"), h);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
  EXPECT_TRUE(res->stopped);
  EXPECT_EQ(chunks, 0);
}

TEST(HttpClientStream, CancelEndsAStalledTransfer) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.parts = {"first\n", "never\n"};
    // With a 60-second gap between parts and a 120-second timeout, only the cancel flag, set by
    // the other thread after 300ms, can end this transfer.
    r.part_delay = 60s;
    return r;
  });
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  tf::http::Request req = get(server.base_url() + "/stalled");
  req.timeout = 120s;
  auto res = tf::http::stream(req, {}, &cancel);
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, ErrorKind::cancelled);
  server.stop();
}

TEST(HttpClientStream, OneTimeoutCoversTheWholeStream) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.parts = {"a", "b", "c", "d", "e", "f"};
    r.part_delay = 200ms;  // each part is quick, the whole is not
    return r;
  });
  tf::http::Request req = get(server.base_url() + "/slowly");
  // Six parts 200ms apart need about 1.2 seconds, which is more than the 500ms timeout. The
  // transfer ends as a body error after fewer than six bytes have arrived.
  req.timeout = 500ms;
  std::string got;
  tf::http::StreamHandlers h;
  h.on_chunk = [&](std::string_view c) { return got += c, true; };
  auto res = tf::http::stream(req, h);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, ErrorKind::body);
  EXPECT_TRUE(res.error().timed_out);
  EXPECT_LT(got.size(), 6u);
}

// A handler that cannot get memory ends the exchange as a failure marked out_of_memory, whether it
// is called inside libcurl's transfer (a chunk, a head before its body) or after it (the head of an
// empty body); what it threw never passes through libcurl.
TEST(HttpClientStream, AHandlerShortOfMemoryEndsTheExchangeMarkedSo) {
  struct Case {
    std::string name;
    std::string body;
    bool head_throws;  // else the first chunk throws
  };
  const Case cases[] = {
      {"a chunk", "a body of some length", false},
      {"the head of a body", "a body of some length", true},
      {"the head of an empty body", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([body = c.body](const HttpRequest&) { return HttpReply::json(200, body); });
    int chunks = 0;
    tf::http::StreamHandlers h;
    h.on_head = [&c](int, const std::vector<tf::http::Header>&) -> bool {
      if (c.head_throws) throw std::bad_alloc();
      return true;
    };
    // Counts each call, then throws. One chunk in the chunk case shows that the first throw ends
    // the exchange.
    h.on_chunk = [&chunks](std::string_view) -> bool {
      ++chunks;
      throw std::bad_alloc();
    };
    const auto res = tf::http::stream(get(server.base_url() + "/short"), h);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind, ErrorKind::body);
    EXPECT_EQ(res.error().message, "request or response body error");
    EXPECT_TRUE(res.error().out_of_memory);
    EXPECT_FALSE(res.error().timed_out);
    EXPECT_FALSE(res.error().out_of_descriptors);
    EXPECT_EQ(chunks, c.head_throws ? 0 : 1);
  }
}

// A server that keeps connections alive: the Client's exchanges share one, the free send()
// still opens one per exchange, and nothing of one exchange's request leaks into the next.
TEST(HttpKeptClient, SharesOneConnectionWhereThePeerKeepsItAlive) {
  HttpServer server(
      [](const HttpRequest& req) { return HttpReply::json(200, "{\"n\":" + std::to_string(req.body.size()) + "}"); });
  server.set_keep_alive(true);
  tf::http::Client client;
  tf::http::Request post = get(server.base_url() + "/a");
  post.method = "POST";
  post.headers = {{"X-Only-Once", "1"}};
  // The second request is a GET with no body, so a reply of {"n":0} shows the POST's body did not
  // carry over.
  post.body = "12345";
  ASSERT_TRUE(client.send(post).ok());
  auto second = client.send(get(server.base_url() + "/b"));
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->body, "{\"n\":0}");
  ASSERT_TRUE(client.send(get(server.base_url() + "/c")).ok());
  // Three exchanges on the Client share one accepted connection.
  EXPECT_EQ(server.accepted(), 1u);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/b");
  EXPECT_EQ(seen[1].header("x-only-once"), "");
  EXPECT_EQ(seen[1].body, "");

  // Each free send opens its own connection, so two of them bring the count from 1 to 3.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tf::http::send(get(server.base_url() + "/free")).ok());
  EXPECT_EQ(server.accepted(), 3u);
}

TEST(HttpKeptClient, AConnectionThePeerClosedOrThatBrokeIsReplaced) {
  struct Case {
    std::string name;
    bool keep_alive;
    HttpReply first;  // the answer to the first of three exchanges
    std::size_t connections;
  };
  // The 4096-byte body is well over the 100-byte cap set on the first request, so that answer is
  // cut off.
  HttpReply long_body = HttpReply::json(200, std::string(4096, 'x'));
  HttpReply dropped;
  dropped.drop = true;
  const std::vector<Case> cases = {
      {"peer closes after each answer", false, HttpReply::json(200, "{}"), 3},
      {"first body cut off at the cap", true, long_body, 2},
      {"first connection dropped unanswered", true, dropped, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted by the server's connection threads, one per connection.
    std::atomic<int> n{0};
    HttpServer server([&](const HttpRequest&) { return n++ == 0 ? c.first : HttpReply::json(200, "{\"ok\":1}"); });
    server.set_keep_alive(c.keep_alive);
    tf::http::Client client;
    tf::http::Request first = get(server.base_url() + "/1");
    first.max_body_bytes = 100;
    (void)client.send(first);
    for (int i = 0; i < 2; ++i) {
      auto res = client.send(get(server.base_url() + "/next"));
      ASSERT_TRUE(res.ok()) << res.error().message;
      EXPECT_EQ(res->body, "{\"ok\":1}");
    }
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

TEST(HttpKeptClient, ErrorsAreTheFreeSendsOwn) {
  tf::http::Client client;
  const std::string closed = closed_port_url();
  // A Client reports the same error kinds and messages as the free send.
  auto refused = client.send(get(closed));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::send);
  EXPECT_EQ(refused.error().message, "error sending request for url (" + closed + ")");
  auto unbuildable = client.send(get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(unbuildable.ok());
  EXPECT_EQ(unbuildable.error().kind, ErrorKind::builder);
}

TEST(HttpKeptClient, ACancelledExchangeEndsAsTheFreeSendsAndTakesItsConnection) {
  tf_fakes::Gate gate;
  // The gate is closed so the handler for /held blocks until the test opens it.
  gate.close();
  HttpServer server([&](const HttpRequest& req) {
    if (req.path() == "/held") gate.wait();
    return HttpReply::json(200, "{}");
  });
  server.set_keep_alive(true);
  tf::http::Client client;
  ASSERT_TRUE(client.send(get(server.base_url() + "/first")).ok());
  std::atomic<bool> cancel{false};
  std::thread raiser([&] {
    // Cancels only after one request has reached the gate, so the cancel lands while the server
    // holds the answer.
    if (gate.wait_for_arrivals(1)) cancel = true;
  });
  auto held = client.send(get(server.base_url() + "/held"), &cancel);
  raiser.join();
  // Opening the gate after the join lets the blocked handler thread finish.
  gate.open();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(held.error().message, "request cancelled");
  // The cancelled exchange leaves the client not reusable.
  EXPECT_FALSE(client.reusable());
  // The half-answered connection went with the cancel: the next exchange opens a new one.
  auto next = client.send(get(server.base_url() + "/next"));
  ASSERT_TRUE(next.ok()) << next.error().message;
  // The new exchange ended whole, so the client is reusable again.
  EXPECT_TRUE(client.reusable());
  EXPECT_EQ(server.accepted(), 2u);
}

// A client stays reusable only when its last exchange ended whole; the next exchange then goes
// over the same connection. Whatever broke off takes its connection with it, so the next exchange
// starts on a new one.
TEST(HttpKeptClient, KeepsTheConnectionOnlyOfAnExchangeThatEndedWhole) {
  struct Case {
    std::string name;
    HttpReply first;  // the answer to the first lease's exchange
    bool cancelled;   // the first exchange is cancelled while the server holds its answer
    bool reusable_after_first;
    std::size_t connections;  // after the second exchange
  };
  HttpReply dropped;
  dropped.drop = true;
  const std::vector<Case> cases = {
      {"whole answer", HttpReply::json(200, "{}"), false, true, 1},
      {"whole answer of a failure status", HttpReply::json(500, "{\"error\":\"busy\"}"), false, true, 1},
      {"body cut off at the cap", HttpReply::json(200, std::string(4096, 'x')), false, false, 2},
      {"connection dropped unanswered", dropped, false, false, 2},
      {"cancelled before the answer", HttpReply::json(200, "{}"), true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tf_fakes::Gate gate;
    // Only the cancelled case closes the gate.
    if (c.cancelled) gate.close();
    // Counted by the server's connection threads, one per connection.
    std::atomic<int> n{0};
    HttpServer server([&](const HttpRequest&) {
      // Every request after the first is answered at once. Only the first request waits at the
      // gate and then gets c.first.
      if (n++ > 0) return HttpReply::json(200, "{\"ok\":1}");
      gate.wait();
      return c.first;
    });
    server.set_keep_alive(true);
    tf::http::Client client;
    {
      tf::http::Request first = get(server.base_url() + "/1");
      // The 100-byte cap makes the 4096-byte case end as a cut-off body.
      first.max_body_bytes = 100;
      std::atomic<bool> cancel{false};
      std::thread raiser([&] {
        if (c.cancelled && gate.wait_for_arrivals(1)) cancel = true;
      });
      (void)client.send(first, &cancel);
      raiser.join();
      // The gate opens only after the raiser has joined, so in the cancelled case the handler
      // stays held until the cancel is done.
      gate.open();
    }
    EXPECT_EQ(client.reusable(), c.reusable_after_first);
    auto res = client.send(get(server.base_url() + "/2"));
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, "{\"ok\":1}");
    EXPECT_EQ(server.accepted(), c.connections);
    // The second exchange ends whole in every case, so the client is reusable afterwards.
    EXPECT_TRUE(client.reusable());
  }
}

TEST(HttpHelpers, StatusTexts) {
  // Known codes get their reason phrase. 599 and 299 have none and get "<unknown status code>".
  const std::pair<int, const char*> cases[] = {{200, "200 OK"},
                                               {401, "401 Unauthorized"},
                                               {403, "403 Forbidden"},
                                               {500, "500 Internal Server Error"},
                                               {418, "418 I'm a teapot"},
                                               {599, "599 <unknown status code>"},
                                               {299, "299 <unknown status code>"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(tf::http::status_text(code), text);
}

TEST(HttpHelpers, FormEncoding) {
  // In this encoding '+' becomes %2B, a space becomes '+', '/' becomes %2F, '~' becomes %7E, and é
  // becomes its UTF-8 bytes %C3%A9. The characters '*', '-', '.' and '_' stay as they are, and the
  // pairs keep their order.
  EXPECT_EQ(tf::http::form_urlencode({{"grant_type", "authorization_code"},
                                      {"redirect_uri", "http://127.0.0.1:8902/callback"},
                                      {"code", "a+b c/d~é*-._"}}),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8902%2Fcallback"
            "&code=a%2Bb+c%2Fd%7E%C3%A9*-._");
  // An empty list encodes to an empty string.
  EXPECT_EQ(tf::http::form_urlencode({}), "");
}

}  // namespace
