// The agent server's own framing checks, each a table of spellings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nightweave_core/agent_server/request_framing.hpp"

namespace {

using namespace std::string_literals;
using namespace nightweave_core::agent_server::framing;

TEST(TransferCodingsReader, ReadsEveryLineWholeAsOneListOfCodings) {
  struct Case {
    std::vector<std::string> lines;
    TransferCodings expected;
  };
  const Case cases[] = {
      {{"chunked"}, TransferCodings::chunked},
      {{"Chunked"}, TransferCodings::chunked},
      {{"chunked,"}, TransferCodings::chunked},
      {{", ,chunked , "}, TransferCodings::chunked},
      {{"chunked;q=1"}, TransferCodings::chunked},
      {{"chunked ; a = \"x, y\\\"\" ;b=c"}, TransferCodings::chunked},
      {{"", "chunked"}, TransferCodings::chunked},
      {{"gzip, chunked"}, TransferCodings::not_applied},
      {{"identity,chunked"}, TransferCodings::not_applied},
      {{"gzip", "chunked"}, TransferCodings::not_applied},
      {{"x-pack;level=\"9\" , chunked"}, TransferCodings::not_applied},
      // Not a list of codings.
      {{"chunked gzip"}, TransferCodings::faulty},
      {{"chunked;x, gzip"}, TransferCodings::faulty},
      {{"chunked;x"}, TransferCodings::faulty},
      {{"chunked;=1"}, TransferCodings::faulty},
      {{"chunked;q="}, TransferCodings::faulty},
      {{"gzip, chunked gzip"}, TransferCodings::faulty},
      {{"chunked/1"}, TransferCodings::faulty},
      {{"chunked \"x\""}, TransferCodings::faulty},
      {{"chunked@x"}, TransferCodings::faulty},
      {{"chunked\xe9"}, TransferCodings::faulty},
      {{"chunked;q=\"x"}, TransferCodings::faulty},
      {{"chunked;q=\"\n\""}, TransferCodings::faulty},
      {{"gzip", "chunked x"}, TransferCodings::faulty},
      // A list whose chunked is absent, repeated or not last.
      {{}, TransferCodings::faulty},
      {{""}, TransferCodings::faulty},
      {{"gzip"}, TransferCodings::faulty},
      {{"chunked, gzip"}, TransferCodings::faulty},
      {{"chunked", "gzip"}, TransferCodings::faulty},
      {{"chunked, chunked"}, TransferCodings::faulty},
      {{"chunked", "chunked"}, TransferCodings::faulty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines));
    TransferCodingsReader reader;
    for (const auto& line : c.lines) reader.line(line);
    EXPECT_EQ(reader.result(), c.expected);
  }
}

TEST(HostValue, IsAUriHostWithAnOptionalPort) {
  const std::string valid[] = {"",
                               "x",
                               "localhost:9100",
                               "127.0.0.1",
                               "127.0.0.1:",
                               "a-b.example_~",
                               "%41b",
                               "a!$&'()*+,;=",
                               "[::1]",
                               "[::1]:80",
                               "[2001:db8::ffff:1.2.3.4]",
                               "[v1.x:y]"};
  const std::string invalid[] = {"a b",   "x:8o", "x:80:81", "[::1", "[::1]x", "[::g]", "[]",   "[v1.]",
                                 "[v.x]", "%4",   "%zz",     "a/b",  "a@b",    "x\t",   "\xe9", "[fe80::1%eth0]"};
  for (const auto& v : valid) EXPECT_TRUE(host_valid(v)) << testing::PrintToString(v);
  for (const auto& v : invalid) EXPECT_FALSE(host_valid(v)) << testing::PrintToString(v);
}

TEST(ChunkExtensions, AreTokensOrQuotedStringsWithoutControlCharacters) {
  const std::string valid[] = {
      "", ";a", ";a=b", " ;a=b", "\t; a = b", ";a;b=c", ";a ;b", ";a=\"x\ty \\\" \xe9\"", ";a=\"\"", ";a=\"\\\t\""};
  const std::string invalid[] = {" ",      ";",          ";=b",         ";a=",          ";a b",
                                 ";a=b c", ";a ",        ";a=\"\n\"",   ";a=\"\\\n\"",  ";a=\"\0\""s,
                                 ";a=\"x", ";a=\"x\\\"", ";a=\"\x7f\"", ";a=\"x\"y",    ";a=b\r",
                                 "0",      "@",          ";a=b;",       ";a=\"x\"\r\n", ";a=\xe9"};
  for (const auto& v : valid) EXPECT_TRUE(chunk_extensions_valid(v)) << testing::PrintToString(v);
  for (const auto& v : invalid) EXPECT_FALSE(chunk_extensions_valid(v)) << testing::PrintToString(v);
}

TEST(ChunkLineScan, GivesTheSameVerdictWholeAndAByteAtATime) {
  using Verdict = ChunkLineScan::Verdict;
  struct Case {
    std::string bytes;
    Verdict expected;
    std::size_t length;  // of a whole line
    bool last;
  };
  const Case cases[] = {
      {"1a\r\nrest", Verdict::whole, 4, false},
      {"000\r\n\r\n", Verdict::whole, 5, true},
      {"0;a=\"x\"\r\nX: y\r\n", Verdict::whole, 9, true},
      {"2 ;a=b\r\n", Verdict::whole, 8, false},
      {"2;a=\"x", Verdict::more, 0, false},
      {"2;a=\"x\r\n{}\r\n", Verdict::faulty, 0, false},
      {"2;a=\"\n", Verdict::faulty, 0, false},
      {"0;a=\"x\ny\"\r\n", Verdict::faulty, 0, false},
      {"2\n", Verdict::faulty, 0, false},
      {"2\rx", Verdict::faulty, 0, false},
      {"g\r\n", Verdict::faulty, 0, false},
      {"\r\n", Verdict::faulty, 0, false},
      {"2 \r\n", Verdict::faulty, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    ChunkLineScan whole;
    EXPECT_EQ(whole.scan(c.bytes), c.expected);
    ChunkLineScan bytewise;
    Verdict verdict = Verdict::more;
    for (std::size_t n = 1; n <= c.bytes.size() && verdict == Verdict::more; ++n) {
      verdict = bytewise.scan(std::string_view(c.bytes).substr(0, n));
    }
    EXPECT_EQ(verdict, c.expected);
    if (c.expected == Verdict::whole) {
      EXPECT_EQ(whole.length(), c.length);
      EXPECT_EQ(bytewise.length(), c.length);
      EXPECT_EQ(whole.last(), c.last);
    }
  }
}

TEST(LineEndings, AreCrlfWhetherCheckedWholeOrAsTheyArrive) {
  struct Case {
    std::string bytes;
    bool faulty;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r", false},
      {"GET / HTTP/1.1\nHost: x", true},
      {"\n", true},
      {"Host: x\r\r\n", true},
      {"X: y\r\n \r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(check_line_endings(c.bytes, 0).faulty, c.faulty);
    LineEndings endings;
    for (std::size_t n = 1; n <= c.bytes.size() && !endings.faulty; ++n) {
      endings = check_line_endings(std::string_view(c.bytes).substr(0, n), endings.checked);
    }
    EXPECT_EQ(endings.faulty, c.faulty);
  }
}

// The watch over a chunked body as the parser reads it: where the parser waits at a chunk line,
// the bytes it waits with.
TEST(ChunkedBodyWatch, JudgesTheBytesTheParserWaitsWithAtAChunkLine) {
  struct Step {
    std::uint64_t announced = 0;  // a chunk line of this size taken first, when `announce`
    bool announce = false;
    std::string pending;
    std::uint64_t stored = 0;
    bool ok = true;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the first line, begun", {{0, false, "1a;x=\"y", 0, true}}},
      {"the first line, a quote that never closes", {{0, false, "1a;x=\"y\r\n", 0, false}}},
      {"within a chunk's data nothing is a line", {{4, true, "\n\n\"", 2, true}}},
      {"after a chunk, its CRLF then the next line",
       {{2, true, "\r", 2, true}, {0, false, "\r\n2;a=\"", 2, true}, {0, false, "\r\n2;a=\"\n", 2, false}}},
      {"after a chunk, no CRLF", {{2, true, "x\r\n", 2, false}}},
      {"the last line, then a trailer section that ends well",
       {{2, true, "\r\n0\r\nX: y\r", 2, true}, {0, false, "\r\n0\r\nX: y\r\n\r", 2, true}}},
      {"the last line, then a trailer line ending in a bare LF",
       {{2, true, "\r\n0\r\nX: y\r", 2, true}, {0, false, "\r\n0\r\nX: y\r\n\n", 2, false}}},
      {"a new line after a new chunk is read afresh",
       {{0, false, "2;a=\"x", 0, true}, {3, true, "\r\n1;b", 3, true}, {0, false, "\r\n1;b=\"\x01", 3, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedBodyWatch watch;
    for (const Step& step : c.steps) {
      if (step.announce) watch.chunk_announced(step.announced, 0);
      EXPECT_EQ(watch.pending_ok(step.pending, step.stored), step.ok) << testing::PrintToString(step.pending);
    }
  }
}

}  // namespace
