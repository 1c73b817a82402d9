// The HTTP client's exchange against a loopback server while libcurl cannot get memory: each of
// libcurl's allocations in turn fails alone (the m-th), and every one from the m-th on fails (a
// shortage that lasts), for every m until the exchange makes fewer than m. Each exchange either
// completes, with the whole answer, or fails marked out_of_memory: never another failure, whatever
// code libcurl made of its shortage. Then libcurl's own calls and the same exchange through the
// program's operator new, which libcurl's memory comes from.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tf/http.hpp"
#include "tf/testing/alloc_faults.hpp"
#include "tf_fakes/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using tf_fakes::HttpReply;
using tf_fakes::HttpRequest;
using tf_fakes::HttpServer;
namespace af = tf::testing::alloc_faults;

// libcurl's allocations on the test's thread, counted from when a run begins.
enum class Mode { off, only_mth, from_mth };
constinit thread_local Mode mode = Mode::off;
constinit thread_local std::uint64_t mth = 0;
constinit thread_local std::uint64_t asked = 0;
constinit thread_local std::uint64_t failed = 0;

bool curl_allocation_fails() noexcept {
  if (mode == Mode::off) return false;
  ++asked;
  const bool fails = mode == Mode::only_mth ? asked == mth : asked >= mth;
  if (fails) ++failed;
  return fails;
}

struct Faults {
  Faults() { tf::http::set_allocation_fault_for_tests(curl_allocation_fails); }
  ~Faults() {
    mode = Mode::off;
    tf::http::set_allocation_fault_for_tests(nullptr);
  }
  void begin(Mode m, std::uint64_t n) {
    asked = 0;
    failed = 0;
    mth = n;
    mode = m;
  }
  void end() { mode = Mode::off; }
};

// One exchange of some kind, against the server: "" when it completed with the answer expected,
// "out of memory" when it failed so marked, else what went wrong. `short_from_here` begins the
// shortage: an exchange calls it once what it needs beforehand is made.
using Exchange = std::function<std::string(const HttpServer& server, const std::function<void()>& short_from_here)>;

std::string judged(const tf::Result<tf::http::Response, tf::http::Error>& res, const std::string& body) {
  if (!res) {
    if (res.error().out_of_memory) return "out of memory";
    return "failed unmarked: " + res.error().message;
  }
  if (res->status != 200 || res->body != body) return "answered wrong: " + std::to_string(res->status);
  return "";
}

tf::http::Request post(const HttpServer& server, const std::string& path) {
  tf::http::Request r;
  r.method = "POST";
  r.url = server.base_url() + path;
  r.headers = {{"content-type", "application/json"}, {"x-trace", "shortage"}};
  r.body = R"({"prompt":"a prompt of some length to be sent whole"})";
  r.timeout = 10s;
  return r;
}

const std::string kAnswer = R"({"response":"an answer of some length, read whole"})";

std::vector<std::pair<std::string, Exchange>> exchanges() {
  return {
      {"the free send",
       [](const HttpServer& server, const std::function<void()>& short_from_here) {
         const tf::http::Request req = post(server, "/api/generate");
         short_from_here();
         return judged(tf::http::send(req), kAnswer);
       }},
      {"a stream",
       [](const HttpServer& server, const std::function<void()>& short_from_here) {
         const tf::http::Request req = post(server, "/api/generate");
         std::string got;
         got.reserve(kAnswer.size());
         tf::http::StreamHandlers h;
         h.on_chunk = [&got](std::string_view chunk) {
           got.append(chunk);
           return true;
         };
         short_from_here();
         auto res = tf::http::stream(req, h);
         if (!res)
           return res.error().out_of_memory ? std::string("out of memory") : "failed unmarked: " + res.error().message;
         return res->status == 200 && got == kAnswer ? std::string() : std::string("answered wrong");
       }},
      {"a client's two exchanges, the second over the first's connection",
       [](const HttpServer& server, const std::function<void()>& short_from_here) {
         const tf::http::Request first_req = post(server, "/api/generate");
         const tf::http::Request second_req = post(server, "/api/show");
         tf::http::Client client;
         short_from_here();
         const std::string first = judged(client.send(first_req), kAnswer);
         const std::string second = judged(client.send(second_req), kAnswer);
         if (!first.empty() && first != "out of memory") return first;
         if (!second.empty() && second != "out of memory") return second;
         return first.empty() && second.empty() ? std::string() : std::string("out of memory");
       }},
  };
}

TEST(HttpClientShortOfMemory, EachOfLibcurlsAllocationsFailingEndsTheExchangeCompletedOrOutOfMemory) {
  HttpServer server([](const HttpRequest&) { return HttpReply::json(200, kAnswer); });
  server.set_keep_alive(true);
  tf::http::initialize();
  for (const auto& [name, exchange] : exchanges()) {
    for (const Mode m : {Mode::only_mth, Mode::from_mth}) {
      SCOPED_TRACE(name + (m == Mode::only_mth ? ", only the m-th failing" : ", the m-th on failing"));
      Faults faults;
      std::uint64_t shortages = 0;
      bool whole = false;
      for (std::uint64_t n = 1; n <= 5000 && !whole; ++n) {
        SCOPED_TRACE(n);
        std::string outcome;
        try {
          outcome = exchange(server, [&faults, m, n] { faults.begin(m, n); });
        } catch (const std::bad_alloc&) {
          outcome = "threw std::bad_alloc";  // libcurl's failures are never thrown
        }
        faults.end();
        if (failed == 0) {
          // Past libcurl's last allocation: the exchange ran unhurt.
          EXPECT_EQ(outcome, "");
          whole = true;
        } else {
          // A shortage inside libcurl is the exchange's shortage, whatever libcurl returned.
          EXPECT_EQ(outcome, "out of memory");
          ++shortages;
        }
      }
      EXPECT_TRUE(whole);
      EXPECT_GT(shortages, 10u);  // libcurl allocates more than a few times in an exchange
    }
  }
}

// A client made while libcurl is short has no handles, or half of them: its first exchange makes
// them again and completes.
TEST(HttpClientShortOfMemory, AClientMadeWhileLibcurlIsShortMakesItsHandlesAtItsFirstExchange) {
  HttpServer server([](const HttpRequest&) { return HttpReply::json(200, kAnswer); });
  tf::http::initialize();
  Faults faults;
  bool whole = false;
  for (std::uint64_t n = 1; n <= 500 && !whole; ++n) {
    SCOPED_TRACE(n);
    const tf::http::Request req = post(server, "/api/generate");
    faults.begin(Mode::from_mth, n);
    tf::http::Client client;
    faults.end();
    whole = failed == 0;
    EXPECT_EQ(judged(client.send(req), kAnswer), "");
  }
  EXPECT_TRUE(whole);
}

// libcurl's memory is the program's operator new: the tests' allocation faults reach it. With the
// library set up, each of libcurl's own calls that takes memory (a handle, a header list's entry, a
// URL, an escaped text) gets none while the thread's allocations fail, and gets it again after; had
// libcurl kept its own allocator they would all succeed. So a shortage of the exchange's thread
// inside libcurl ends the exchange as out of memory (or, when an allocation of the client's own
// fails, as std::bad_alloc from the call), never another failure.
TEST(HttpClientShortOfMemory, LibcurlsMemoryComesFromTheProgramsOperatorNew) {
  HttpServer server([](const HttpRequest&) { return HttpReply::json(200, kAnswer); });
  tf::http::initialize();
  struct Call {
    std::string name;
    std::function<bool()> takes_memory;  // whether libcurl got the memory (what it got is given back)
  };
  const Call calls[] = {
      {"curl_easy_init",
       [] {
         CURL* easy = curl_easy_init();
         curl_easy_cleanup(easy);
         return easy != nullptr;
       }},
      {"curl_multi_init",
       [] {
         CURLM* multi = curl_multi_init();
         curl_multi_cleanup(multi);
         return multi != nullptr;
       }},
      {"curl_slist_append",
       [] {
         curl_slist* list = curl_slist_append(nullptr, "X-Trace: shortage");
         curl_slist_free_all(list);
         return list != nullptr;
       }},
      {"curl_url",
       [] {
         CURLU* url = curl_url();
         curl_url_cleanup(url);
         return url != nullptr;
       }},
      {"curl_easy_escape",
       [] {
         char* escaped = curl_easy_escape(nullptr, "a text / to escape", 0);
         curl_free(escaped);
         return escaped != nullptr;
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    const std::uint64_t before = af::failures();
    bool took = true;
    {
      af::FailHere short_of_memory;
      took = call.takes_memory();
    }
    EXPECT_FALSE(took) << "libcurl took memory the program's operator new did not give";
    EXPECT_GT(af::failures(), before);
    EXPECT_TRUE(call.takes_memory());
  }

  bool whole = false;
  for (std::uint64_t n = 1; n <= 5000 && !whole; ++n) {
    SCOPED_TRACE(n);
    const std::uint64_t before = af::failures();
    af::opt_in_this_thread();
    af::fail_every_nth(n, af::Scope::opted_in);
    std::string outcome;
    try {
      outcome = judged(tf::http::send(post(server, "/api/generate")), kAnswer);
    } catch (const std::bad_alloc&) {
      outcome = "out of memory";
    }
    af::stop();
    af::opt_out_this_thread();
    if (af::failures() == before) {
      EXPECT_EQ(outcome, "");
      whole = true;
    } else {
      EXPECT_EQ(outcome, "out of memory");
    }
  }
  EXPECT_TRUE(whole);
}

}  // namespace
