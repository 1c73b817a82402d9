// Requests the agent answers 400, sent to the agent harness with another request behind them in
// the same write: a transfer coding whose last is not chunked leaves the body's end unknown, and
// like every request answered 400 it ends its connection, so the bytes after its head are never
// read as a request. Then tables of framing faults and allowed spellings, each stream sent whole,
// a byte at a time and cut after its CRLFs: each gets the answer its bytes earn, at once, however
// it is cut, and the agent serves on.

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "raw_client.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/wait.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace agent_transport_test;

// What the server sends on a connection, and whether it ended it (else a read waited past the
// socket's receive timeout).
struct Received {
  std::string bytes;
  bool closed = false;
};

Received read_until_closed(int fd) {
  Received out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    out.closed = n == 0;
    return out;
  }
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The agent with read timeouts past any the streams below could meet, however slowly a machine
// sends a stream of 20 KB a byte at a time: each answer is what its bytes earn, never a timeout's.
class AgentRequestFraming : public agent_test::AgentHarnessTest {
 protected:
  AgentRequestFraming() { harness_args = {"--read-timeouts-ms", "600000,600000"}; }
};

TEST_F(AgentRequestFraming, ARequestAnswered400EndsItsConnectionAndWhatFollowsIsNeverRead) {
  const std::string behind = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;  // its head, and its body when it has one
  };
  const Case cases[] = {
      {"a run with gzip", run_head("Transfer-Encoding: gzip\r\n")},
      {"a run with chunked, gzip", run_head("Transfer-Encoding: chunked, gzip\r\n")},
      {"a run with identity", run_head("Transfer-Encoding: identity\r\n")},
      {"a health query with gzip", "GET /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"chunked, then gzip in a field of its own",
       run_head("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n")},
      {"a whole body that is no run request", run_head("Content-Length: 2\r\n") + "{x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = tf::testing::connect_loopback(harness->port());
    ASSERT_TRUE(fd.valid());
    set_timeouts(fd.get(), 5s);
    ASSERT_TRUE(send_all(fd.get(), c.request + behind));
    const Received received = read_until_closed(fd.get());
    EXPECT_TRUE(received.closed) << received.bytes;
    EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 400 ")) << received.bytes;
    EXPECT_NE(received.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << received.bytes;
    // The request behind it was never answered.
    EXPECT_EQ(count_of(received.bytes, "HTTP/1.1 "), 1) << received.bytes;
  }
  // Nothing of them reached a job, and the agent serves on.
  EXPECT_TRUE(runtime.requests("/api/generate").empty());
  EXPECT_EQ(v1_health()["receipts_written"], 0);
}

// How a stream is written: whole, or a byte at a time, each byte in the agent's receive queue
// before the next is written (so that the agent's reads find a line begun and not ended).
enum class Pace { whole, byte_at_a_time };

// A read that waits longer than this for the agent's next bytes fails the case: every answer below
// is due at once.
constexpr auto kAnswerBound = 1s;

// Writes `piece` and returns once the agent's side has it all (nothing left in the send queue), or
// false when the agent has closed the connection or the write failed.
bool send_delivered(int fd, std::string_view piece) {
  if (!send_all(fd, piece)) return false;
  bool closed = false;
  const bool delivered = tf::testing::eventually(
      [fd, &closed] {
        tcp_info info{};
        socklen_t size = sizeof info;
        closed = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
        int queued = 0;
        return closed || (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0);
      },
      std::chrono::seconds(10), [] { std::this_thread::yield(); });
  return delivered && !closed;
}

Received send_and_read(std::uint16_t port, const std::string& stream, Pace pace) {
  auto fd = tf::testing::connect_loopback(port);
  if (!fd.valid()) return {};
  set_timeouts(fd.get(), kAnswerBound);
  if (pace == Pace::whole) {
    send_all(fd.get(), stream);
  } else {
    // Once the agent has answered and closed, what is left may no longer be taken: the answer is
    // read all the same.
    for (const char byte : stream) {
      if (!send_delivered(fd.get(), std::string_view(&byte, 1))) break;
    }
  }
  return read_until_closed(fd.get());
}

TEST_F(AgentRequestFraming, EveryFramingFaultIsRefusedAtOnceHoweverItArrivesAndWhatIsAllowedIsServed) {
  const std::string chunked_body = "2\r\n{}\r\n0\r\n\r\n";
  const auto coded = [&](const std::string& codings) {
    return run_head("Transfer-Encoding: " + codings + "\r\n") + chunked_body;
  };
  const auto chunks = [](const std::string& lines) { return run_head("Transfer-Encoding: chunked\r\n") + lines; };
  const std::string lf_health = "GET /v1/health HTTP/1.1\nHost: x\nConnection: close\n\n";
  const std::string run_1_0 =
      "POST /v1/run HTTP/1.0\r\nHost: x\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n";

  struct Case {
    std::string kind;
    std::string stream;  // the request as sent, a health request behind it
    std::string answer;  // how the one answer it gets begins
    // The health request behind it, when not the usual one: after a head with bare LFs, one whose
    // lines end so too, so that no CRLF CRLF in the stream can end a head the parser waits on.
    std::string behind = {};
  };
  const Case refused[] = {
      {"a Transfer-Encoding read as far as it is a list", coded("chunked gzip"), "HTTP/1.1 400 "},
      {"a Transfer-Encoding read as far as it is a list", coded("chunked;x, gzip"), "HTTP/1.1 400 "},
      {"a Transfer-Encoding read as far as it is a list", coded("gzip, chunked gzip"), "HTTP/1.1 400 "},
      {"a Transfer-Encoding read as far as it is a list", coded("chunked/1"), "HTTP/1.1 400 "},
      {"a Transfer-Encoding read as far as it is a list", coded("chunked \"x\""), "HTTP/1.1 400 "},
      {"a Transfer-Encoding read as far as it is a list", coded("chunked@x"), "HTTP/1.1 400 "},
      {"a Transfer-Encoding read as far as it is a list", coded("chunked\xe9"), "HTTP/1.1 400 "},
      {"a Transfer-Encoding read as far as it is a list", coded("chunked, chunked"), "HTTP/1.1 400 "},
      {"a control character in a chunk extension", chunks("2;a=\"\n\"\r\n{}\r\n0\r\n\r\n"), "HTTP/1.1 400 "},
      {"a control character in a chunk extension", chunks("2;a=\"\\\n\"\r\n{}\r\n0\r\n\r\n"), "HTTP/1.1 400 "},
      {"a control character in a chunk extension", chunks("0;a=\"x\ny\"\r\n\r\n"), "HTTP/1.1 400 "},
      {"a control character in a chunk extension", chunks("2;a=\"\0\"\r\n{}\r\n0\r\n\r\n"s), "HTTP/1.1 400 "},
      {"HTTP/1.0 with a transfer coding", run_1_0 + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body,
       "HTTP/1.0 422 "},
      {"HTTP/1.0 with a transfer coding", run_1_0 + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body,
       "HTTP/1.0 501 "},
      {"a Host missing, repeated or invalid", "GET /v1/health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"a Host missing, repeated or invalid", "GET /v1/health HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"a Host missing, repeated or invalid", "GET /v1/health HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.0 400 "},
      {"a Host missing, repeated or invalid", "GET /v1/health HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 "},
      {"a Host missing, repeated or invalid", "GET /v1/health HTTP/1.1\r\nHost: [::1\r\n\r\n", "HTTP/1.1 400 "},
      {"a Host missing, repeated or invalid", "GET /v1/health HTTP/1.1\r\nHost: x:8o\r\n\r\n", "HTTP/1.1 400 "},
      {"another coding before chunked", coded("gzip, chunked"), "HTTP/1.1 501 "},
      {"another coding before chunked", coded("identity, chunked"), "HTTP/1.1 501 "},
      {"another coding before chunked", coded("x-pack;level=\"9\" , chunked"), "HTTP/1.1 501 "},
      {"another coding before chunked",
       run_head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunked_body, "HTTP/1.1 501 "},
      {"a quoted chunk extension that never closes", chunks("2;a=\"x\r\n{}\r\n0\r\n\r\n"), "HTTP/1.1 400 "},
      {"a quoted chunk extension that never closes", chunks("2;a=\"x\\\"\r\n{}\r\n0\r\n\r\n"), "HTTP/1.1 400 "},
      {"a quoted chunk extension that never closes", chunks("0;a=\"x\r\n\r\n"), "HTTP/1.1 400 "},
      {"lines that end in a bare LF", "GET /v1/health HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 ", lf_health},
      {"lines that end in a bare LF", "GET /v1/health HTTP/1.1\r\nHost: x\n\n", "HTTP/1.1 400 ", lf_health},
      {"lines that end in a bare LF",
       "POST /v1/run HTTP/1.1\nHost: x\nContent-Type: application/json\nContent-Length: 2\n\n{}", "HTTP/1.1 400 ",
       lf_health},
      {"lines that end in a bare LF", "GET /v1/health HTTP/1.1\rHost: x\r\r", "HTTP/1.1 400 ", lf_health},
      {"lines that end in a bare LF", chunks("2\r\n{}\r\n0\r\nX: y\n\n"), "HTTP/1.1 400 ", lf_health},
      {"lines that end in a bare LF", "GET /v1/health HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 "},
  };
  const Case served[] = {
      {"an empty list element", coded("chunked,"), "HTTP/1.1 422 "},
      {"a transfer parameter", coded("chunked;q=1"), "HTTP/1.1 422 "},
      {"whitespace before a chunk extension", chunks("2 ;a=b\r\n{}\r\n0\r\n\r\n"), "HTTP/1.1 422 "},
      {"quoted chunk extensions", chunks("2;a=\"x\ty\\\"\";b\r\n{}\r\n0;c=\"\xe9\"\r\n\r\n"), "HTTP/1.1 422 "},
      {"the same Content-Length repeated", run_head("Content-Length: 2\r\nContent-Length: 2\r\n") + "{}",
       "HTTP/1.1 422 "},
      {"HTTP/1.0 without Host", "GET /v1/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 "},
      {"an IPv6 Host with its port", "GET /v1/health HTTP/1.1\r\nHost: [::1]:9100\r\n\r\n", "HTTP/1.1 200 "},
      {"an empty Host", "GET /v1/health HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 "},
  };
  const std::string health = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const Pace pace : {Pace::whole, Pace::byte_at_a_time}) {
    SCOPED_TRACE(pace == Pace::whole ? "sent whole" : "sent a byte at a time");
    for (const Case& c : refused) {
      SCOPED_TRACE(c.kind + ": " + testing::PrintToString(c.stream));
      const Received received = send_and_read(harness->port(), c.stream + (c.behind.empty() ? health : c.behind), pace);
      EXPECT_TRUE(received.closed) << received.bytes;
      EXPECT_TRUE(received.bytes.starts_with(c.answer)) << received.bytes;
      if (c.answer.starts_with("HTTP/1.1")) {
        EXPECT_NE(received.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << received.bytes;
      }
      // The health request behind it was never answered.
      EXPECT_EQ(count_of(received.bytes, "HTTP/1."), 1) << received.bytes;
    }
    for (const Case& c : served) {
      SCOPED_TRACE(c.kind + ": " + testing::PrintToString(c.stream));
      const Received received = send_and_read(harness->port(), c.stream + health, pace);
      EXPECT_TRUE(received.closed) << received.bytes;
      EXPECT_TRUE(received.bytes.starts_with(c.answer)) << received.bytes;
      EXPECT_EQ(count_of(received.bytes, "HTTP/1."), 2) << received.bytes;
      EXPECT_NE(received.bytes.find("HTTP/1.1 200 ", c.answer.size()), std::string::npos) << received.bytes;
    }
  }
  EXPECT_TRUE(runtime.requests("/api/generate").empty());
  EXPECT_EQ(v1_health()["receipts_written"], 0);
}

// How a stream is cut into writes: whole, a byte at a time, after each of its CRLFs, or at cuts of
// its own; each write in the agent's receive queue before the next is made.
enum class Cut { whole, byte_at_a_time, at_crlfs, own };

const char* name_of(Cut cut) {
  switch (cut) {
    case Cut::whole: return "sent whole";
    case Cut::byte_at_a_time: return "sent a byte at a time";
    case Cut::at_crlfs: return "cut after each CRLF";
    case Cut::own: return "cut at its own cuts";
  }
  return "";
}

std::vector<std::string> pieces_of(const std::string& stream, Cut cut, const std::vector<std::size_t>& own) {
  std::vector<std::size_t> ends;
  switch (cut) {
    case Cut::whole: break;
    case Cut::byte_at_a_time:
      for (std::size_t at = 1; at < stream.size(); ++at) ends.push_back(at);
      break;
    case Cut::at_crlfs:
      for (auto at = stream.find("\r\n"); at != std::string::npos; at = stream.find("\r\n", at + 2)) {
        ends.push_back(at + 2);
      }
      break;
    case Cut::own: ends = own; break;
  }
  ends.push_back(stream.size());
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    if (end <= from || end > stream.size()) continue;
    pieces.push_back(stream.substr(from, end - from));
    from = end;
  }
  return pieces;
}

// What the agent sends for `stream` cut so, the connection held open after the last write: an
// answer that waits longer than `bound` (kAnswerBound unless given) after it is no answer.
Received send_cut_and_read(std::uint16_t port, const std::string& stream, Cut cut, const std::vector<std::size_t>& own,
                           std::chrono::seconds bound = kAnswerBound) {
  auto fd = tf::testing::connect_loopback(port);
  if (!fd.valid()) return {};
  set_timeouts(fd.get(), bound);
  for (const std::string& piece : pieces_of(stream, cut, own)) {
    // Once the agent has answered, what is left may no longer be taken: the answer is read all
    // the same.
    if (!send_delivered(fd.get(), piece)) break;
  }
  return read_until_closed(fd.get());
}

// The agent's reads bound a chunk line (kChunkLineBound, 4096 bytes) and the trailer section (the
// head's 16 KiB) and judge every line of a head, of a chunked body and of its trailer as its bytes
// come: a stream that can no longer become a valid request is refused at once, with the one status
// its bytes earn however they are cut, and no cutting of valid bytes ends the agent (Boost.Beast
// 1.74 asserts when a last chunk's line reaches its parser in pieces).
TEST_F(AgentRequestFraming, EveryStreamGetsTheVerdictOfItsBytesAtOnceHoweverItIsCut) {
  const auto chunks = [](const std::string& lines) { return run_head("Transfer-Encoding: chunked\r\n") + lines; };
  // `count` trailer or field lines of 100 bytes each.
  const auto lines_of = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "X-Line-%04d: ", i);
      lines += name + std::string(85, 'a') + "\r\n";
    }
    return lines;
  };
  const std::string health_head = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
  // A chunk line of exactly 4096 bytes, its CRLF included.
  const std::string line_at_bound = "0;a=" + std::string(4096 - 6, 'x') + "\r\n";
  struct Case {
    std::string kind;
    std::string stream;                  // sent and held open: nothing follows it but what `served` adds
    std::string answer;                  // how the one answer begins
    std::string detail = {};             // what its body says, when it says something
    std::vector<std::size_t> cuts = {};  // cuts of its own, beside the others
  };
  const std::string body_failed = "Failed to buffer the request body: ";
  const std::size_t chunked_head = chunks("").size();
  const Case refused[] = {
      {"a last chunk's line past its bound", chunks("2\r\n{}\r\n0;a=" + std::string(5000, 'x')), "HTTP/1.1 400 ",
       body_failed + "chunk line too long"},
      {"a chunk line past its bound", chunks("2;a=" + std::string(5000, 'x')), "HTTP/1.1 400 ",
       body_failed + "chunk line too long"},
      {"leading zeros past a chunk line's bound", chunks(std::string(5000, '0') + "2\r\n{}\r\n0\r\n\r\n"),
       "HTTP/1.1 400 ", body_failed + "chunk line too long"},
      {"a trailer section past its bound", chunks("2\r\n{}\r\n0\r\n" + lines_of(170)), "HTTP/1.1 400 ",
       body_failed + "trailer section too long"},
      {"a trailer section past its bound, after a chunk line at its bound",
       chunks("2\r\n{}\r\n" + line_at_bound + lines_of(170)), "HTTP/1.1 400 ",
       body_failed + "trailer section too long"},
      {"a field name that is no token, in a head that never ends", health_head + "Bad Name: x\r\n", "HTTP/1.1 400 "},
      {"a control character in a field value, in a head that never ends", health_head + "X: a\x01b\r\n",
       "HTTP/1.1 400 "},
      {"a control character in a field value, in a head that never ends", health_head + "X: a\x7f\r\n",
       "HTTP/1.1 400 "},
      {"a folded field line, in a head that never ends", health_head + "X: a\r\n b\r\n", "HTTP/1.1 400 "},
      {"a chunk size over the body limit, then a byte no chunk line holds", chunks("800000G\r\n{}\r\n0\r\n\r\n"),
       "HTTP/1.1 400 ", body_failed + "bad chunk"},
      {"a chunk size over the body limit, then a byte no chunk line holds", chunks("800000G"), "HTTP/1.1 400 ",
       body_failed + "bad chunk"},
      {"a head refused before its bound and going on past it", health_head + "Bad Name: x\r\n" + lines_of(170),
       "HTTP/1.1 400 "},
      {"a head past its bound, refused only after it", health_head + lines_of(170) + "Bad Name: x\r\n",
       "HTTP/1.1 431 "},
      {"a request target with a byte over 0x7e", "GET /v1/\xff/health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      // Valid framing around a body that is no JSON; in three reads, `0\r\n`, `\r` and `\n`, it ends
      // Boost.Beast 1.74's parser on an assertion when the reads hand it over as it comes.
      {"an empty chunked body",
       chunks("0\r\n\r\n"),
       "HTTP/1.1 400 ",
       "Failed to parse the request body as JSON",
       {chunked_head + 3, chunked_head + 4}},
  };
  const std::string closing_health = health_head + "Connection: close\r\n\r\n";
  const Case served[] = {
      {"a chunk line at its bound and a trailer section within its bound",
       chunks("2\r\n{}\r\n" + line_at_bound + lines_of(160) + "\r\n"), "HTTP/1.1 422 "},
      {"leading zeros within a chunk line's bound", chunks(std::string(4000, '0') + "2\r\n{}\r\n0\r\n\r\n"),
       "HTTP/1.1 422 "},
      {"the last chunk of a body in three reads",
       chunks("2\r\n{}\r\n0\r\n\r\n"),
       "HTTP/1.1 422 ",
       "",
       {chunked_head + 10, chunked_head + 11}},
  };
  for (const Cut cut : {Cut::whole, Cut::byte_at_a_time, Cut::at_crlfs, Cut::own}) {
    SCOPED_TRACE(name_of(cut));
    for (const Case& c : refused) {
      SCOPED_TRACE(c.kind + ": " + testing::PrintToString(c.stream.substr(0, 200)));
      if (cut == Cut::own && c.cuts.empty()) continue;
      const Received received = send_cut_and_read(harness->port(), c.stream, cut, c.cuts);
      EXPECT_TRUE(received.closed) << received.bytes;
      EXPECT_TRUE(received.bytes.starts_with(c.answer)) << received.bytes;
      EXPECT_NE(received.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << received.bytes;
      EXPECT_NE(received.bytes.find(c.detail), std::string::npos) << received.bytes;
      EXPECT_EQ(count_of(received.bytes, "HTTP/1."), 1) << received.bytes;
    }
    for (const Case& c : served) {
      SCOPED_TRACE(c.kind + ": " + testing::PrintToString(c.stream.substr(0, 200)));
      if (cut == Cut::own && c.cuts.empty()) continue;
      const Received received = send_cut_and_read(harness->port(), c.stream + closing_health, cut, c.cuts);
      EXPECT_TRUE(received.closed) << received.bytes;
      EXPECT_TRUE(received.bytes.starts_with(c.answer)) << received.bytes;
      EXPECT_EQ(count_of(received.bytes, "HTTP/1."), 2) << received.bytes;
      EXPECT_NE(received.bytes.find("HTTP/1.1 200 ", c.answer.size()), std::string::npos) << received.bytes;
    }
    // The agent serves on.
    EXPECT_EQ(v1_health()["receipts_written"], 0);
  }
  EXPECT_TRUE(runtime.requests("/api/generate").empty());
}

// A head that never ends, held open after a field line whose fault only the HTTP parser judges (the
// agent's own checks take the line as it is): the reads hand the parser each field line once the
// next line has begun, so the parser refuses it there and the agent answers 400 at once, however
// the bytes are cut. Were the head handed over only once whole, the connection would wait for the
// head's end until the agent's wait for a head (ten minutes here) ended it unanswered: the read here
// gives up long before that, and a case without its answer fails.
TEST_F(AgentRequestFraming, AHeadThatNeverEndsIsRefusedAtOnceForAFaultOnlyItsParserJudges) {
  const std::string head = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
  const std::string next = "X-Next: y\r\n";  // the line whose first byte hands the parser the one before
  const std::string streams[] = {
      head + "Content-Length: x\r\n" + next,
      head + "Content-Length: 2\r\nContent-Length: 3\r\n" + next,
      head + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n" + next,
      head + "Connection: a b\r\n" + next,
  };
  // Only keeps a case without an answer from holding the test for the agent's ten minutes.
  const auto no_answer_after = 2 * std::chrono::duration_cast<std::chrono::seconds>(
                                       nightweave_core::agent_server::TransportLimits{}.request_timeout);
  for (const Cut cut : {Cut::whole, Cut::byte_at_a_time, Cut::at_crlfs}) {
    SCOPED_TRACE(name_of(cut));
    for (const std::string& stream : streams) {
      SCOPED_TRACE(testing::PrintToString(stream));
      const Received received = send_cut_and_read(harness->port(), stream, cut, {}, no_answer_after);
      EXPECT_TRUE(received.closed) << received.bytes;
      // Answered, not left waiting for the head's end.
      EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 400 ")) << received.bytes;
      EXPECT_NE(received.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << received.bytes;
      EXPECT_EQ(count_of(received.bytes, "HTTP/1."), 1) << received.bytes;
    }
  }
  EXPECT_EQ(v1_health()["receipts_written"], 0);
}

// The agent's standard error a file, read as it writes it.
class AgentRequestFramingLines : public agent_test::AgentHarnessTest {
 protected:
  AgentRequestFramingLines() { harness_stderr = log_path; }
  std::string log() const {
    std::ifstream in(log_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  tf::testing::TempDir dir{"tf-agent-framing-lines"};
  std::filesystem::path log_path = dir.path() / "stderr.log";
};

TEST_F(AgentRequestFramingLines, AChunkLineOrATrailerSectionPastItsBoundIsSaidInOneLine) {
  const std::string chunked = run_head("Transfer-Encoding: chunked\r\n");
  const std::string line_text =
      "agent server: a chunk line from 127.0.0.1 cannot be read (chunk line too long): answered 400";
  const std::string trailer_text =
      "agent server: the trailer section of a request from 127.0.0.1 cannot be read (trailer section too long): "
      "answered 400";
  const Received line = send_cut_and_read(harness->port(), chunked + "2;a=" + std::string(5000, 'x'), Cut::whole, {});
  EXPECT_TRUE(line.bytes.starts_with("HTTP/1.1 400 ")) << line.bytes;
  const Received trailer =
      send_cut_and_read(harness->port(), chunked + "0\r\nX: " + std::string(17000, 'a'), Cut::whole, {});
  EXPECT_TRUE(trailer.bytes.starts_with("HTTP/1.1 400 ")) << trailer.bytes;
  EXPECT_TRUE(tf::testing::eventually([&] {
    const std::string text = log();
    return text.find(line_text) != std::string::npos && text.find(trailer_text) != std::string::npos;
  })) << log();
  const std::string text = log();
  EXPECT_EQ(count_of(text, line_text), 1) << text;
  EXPECT_EQ(count_of(text, trailer_text), 1) << text;
}

}  // namespace
