// A request refused after the transport stored some of it: a body refused for a faulty or
// over-long chunk line or trailer section (400) or past its limit (413), or a head refused before
// its body. Its connection lingers to drop the rest, and holds nothing of what was stored
// meanwhile: measured in the process's heap, with every connection left lingering.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "echo_transport.hpp"
#include "tf/testing/loopback.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TF_TEST_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TF_TEST_SANITIZER_HEAP 1
#endif

#ifdef TF_TEST_SANITIZER_HEAP
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace agent_transport_test;

// The bytes the process's heap has handed out and not taken back: the sanitizer's allocator counts
// them where a sanitizer replaces malloc (freed blocks it keeps a while are no longer counted), and
// glibc's arenas, every one, otherwise.
std::size_t heap_in_use() {
#ifdef TF_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// What a lingering connection may hold: its session, its socket and lingering read, and the loop's
// bookkeeping of it; less than the head it read, and far less than any body it stored.
constexpr std::size_t kLingeringHoldsAtMost = 16 * 1024;

TEST(AgentTransportLingering, ARefusedRequestLeftLingeringHoldsNothingItStored) {
  constexpr int kConnections = 8;
  // 29 chunks of 64 KiB: 1,900,544 bytes stored, under the body limit of 2 MiB.
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kStored = 29 * kChunk;
  std::string chunks;
  for (std::size_t sent = 0; sent < kStored; sent += kChunk) chunks += "10000\r\n" + std::string(kChunk, 'a') + "\r\n";

  // Header lines that bring a head near its bound of 16 KiB.
  std::string padding;
  for (int i = 0; i < 150; ++i) padding += "X-Pad-" + std::to_string(1000 + i) + ": " + std::string(90, 'p') + "\r\n";

  struct Case {
    std::string name;
    std::string head;
    bool chunks_first;  // the chunks above come before the tail
    std::string tail;
    int status;
    bool stores;  // the body is stored before the refusal
  };
  const std::string chunked = run_head("Transfer-Encoding: chunked\r\n");
  const std::string too_long = run_head("Content-Length: 3000000\r\n");
  const std::string not_json =
      "POST /v1/run HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" + padding + "Content-Length: 1000000\r\n\r\n";
  const Case cases[] = {
      {"a faulty trailer line", chunked, true, "0\r\nBad Name: x\r\n", 400, true},
      {"a trailer section past its bound", chunked, true, "0\r\nX-Pad: " + std::string(17 * 1024, 'a') + "\r\n", 400,
       true},
      {"a faulty chunk line", chunked, true, "zz\r\n", 400, true},
      {"a chunk line past its bound", chunked, true, "1;" + std::string(5 * 1024, 'a') + "\r\n", 400, true},
      {"a chunk size past the body limit", chunked, true, "100000\r\n", 413, true},
      {"a declared length past the body limit", too_long, false, std::string(kChunk, 'a'), 413, false},
      // Refused before the body: the head is what was stored.
      {"a run head refused before its body", not_json, false, std::string(kChunk, 'a'), 415, false},
      {"a head past its bound", run_head(padding + padding), false, std::string(kChunk, 'a'), 431, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportLimits limits;
    limits.body_timeout = 600s;  // the connections linger until the test closes them
    // The most the body's storage was asked to hold.
    auto asked = std::make_shared<std::atomic<std::size_t>>(0);
    TransportFaults faults;
    faults.body_storage = [asked](std::size_t bytes) {
      if (bytes > asked->load()) asked->store(bytes);
    };
    Fixture f(limits, {}, std::move(faults));
    const std::string request = c.head + (c.chunks_first ? chunks : std::string()) + c.tail;

    const std::size_t before = heap_in_use();
    std::vector<tf::UniqueFd> lingering;
    for (int i = 0; i < kConnections; ++i) {
      SCOPED_TRACE(i);
      lingering.push_back(tf::testing::connect_loopback(f.transport->port()));
      const int fd = lingering.back().get();
      ASSERT_GE(fd, 0);
      set_timeouts(fd, 60s);
      ASSERT_TRUE(send_all(fd, request));
      // The answer, then the end of the server's sending: the connection lingers from then on.
      const std::string answer = read_to_close(fd);
      ASSERT_EQ(parse_answer(answer).status, c.status) << answer.substr(0, 80);
    }
    const std::size_t after = heap_in_use();
    const std::size_t held = after - std::min(after, before);
    ::testing::Test::RecordProperty("held_bytes_" + std::to_string(&c - cases), std::to_string(held));

    // Each body stored more than every lingering connection together may hold (its storage grows
    // by doubling, so the last growth asked for is past half of what was stored) ...
    if (c.stores) {
      EXPECT_GT(asked->load(), kStored / 2);
    } else {
      EXPECT_EQ(asked->load(), 0u);
    }
    // ... and none of it is held while its connection lingers.
    EXPECT_LT(held, kConnections * kLingeringHoldsAtMost) << "heap before " << before << ", after " << after;
    EXPECT_EQ(f.route->runs.load(), 0);
  }
}

}  // namespace
