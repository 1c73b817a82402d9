// The agent server's own framing checks, each a table of spellings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuts.hpp"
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

// A scanner fed `bytes` in pieces: whole, a byte at a time, or cut after each CRLF.
using agent_cuts::Cut;
using agent_cuts::pieces_of;

template <class Scan>
void feed(Scan& scan, std::string_view bytes, Cut cut) {
  for (std::string_view piece : pieces_of(bytes, cut)) {
    // Each call reads up to a verdict or the next point where more is ready.
    while (!piece.empty() && scan.verdict() == Scan::Verdict::more) piece.remove_prefix(scan.scan(piece));
  }
}

TEST(HeadScan, JudgesEveryByteAsItComesTheSameHoweverTheHeadIsCut) {
  using Verdict = HeadScan::Verdict;
  using Fault = HeadScan::Fault;
  struct Case {
    std::string bytes;
    Verdict verdict;
    Fault fault;
    std::size_t read;   // bytes read up to the verdict (all of them while there is none)
    std::size_t ready;  // of them, those a parser can be handed
    HeadScan::Kind kind = HeadScan::Kind::head;
    std::size_t bound = 64;
  };
  const std::string rl = "GET / HTTP/1.1\r\n";  // 16 bytes
  const Case cases[] = {
      {rl + "Host: x\r\n\r\n", Verdict::whole, Fault::none, 27, 27},
      {"GET /v1/health?a=%41 HTTP/1.0\r\n\r\n", Verdict::whole, Fault::none, 33, 33},
      {rl + "X: a\tb \xe9\r\nY:\r\n\r\n", Verdict::whole, Fault::none, 32, 32},
      // A field line is ready once the next line has begun: a parser looks one byte past it.
      {rl + "A: b\r\n", Verdict::more, Fault::none, 22, 16},
      {rl + "A: b\r\nC", Verdict::more, Fault::none, 23, 23},
      {rl + "A: b\r\n\r", Verdict::more, Fault::none, 23, 23},
      {"GET / HT", Verdict::more, Fault::none, 8, 0},
      // Refused at the byte that shows it, whatever follows.
      {rl + "Bad Name: x\r\n", Verdict::faulty, Fault::field_name, 20, 16},
      {rl + "X y\r\n", Verdict::faulty, Fault::field_name, 18, 16},
      {rl + ":y\r\n", Verdict::faulty, Fault::field_name, 17, 16},
      {rl + "X\r\n", Verdict::faulty, Fault::field_name, 18, 16},
      {rl + "X: a\x01b\r\n", Verdict::faulty, Fault::field_value, 21, 16},
      {rl + "X: a\x7f\r\n", Verdict::faulty, Fault::field_value, 21, 16},
      {rl + "X: a\0"s, Verdict::faulty, Fault::field_value, 21, 16},
      {rl + " X: y\r\n", Verdict::faulty, Fault::folded, 17, 16},
      {rl + "X: a\r\n\tb\r\n", Verdict::faulty, Fault::folded, 23, 16},
      {rl + "X: y\n", Verdict::faulty, Fault::line_ending, 21, 16},
      {rl + "X: y\r\r\n", Verdict::faulty, Fault::line_ending, 22, 16},
      {rl + "\n", Verdict::faulty, Fault::line_ending, 17, 16},
      {rl + "\r\r", Verdict::faulty, Fault::line_ending, 18, 16},
      {"GET / HTTP/1.1\n", Verdict::faulty, Fault::line_ending, 15, 0},
      {"GET /v1/\xff/ HTTP/1.1\r\n\r\n", Verdict::faulty, Fault::target, 9, 0},
      {"GET /a\tb HTTP/1.1\r\n\r\n", Verdict::faulty, Fault::target, 7, 0},
      {"GET  / HTTP/1.1\r\n\r\n", Verdict::faulty, Fault::target, 5, 0},
      {"GET / \r\n\r\n", Verdict::faulty, Fault::version, 7, 0},
      {"G@T / HTTP/1.1\r\n\r\n", Verdict::faulty, Fault::method, 2, 0},
      {" GET / HTTP/1.1\r\n\r\n", Verdict::faulty, Fault::method, 1, 0},
      {"\r\nGET / HTTP/1.1\r\n\r\n", Verdict::faulty, Fault::method, 1, 0},
      {"GET / HTTP/2.0\r\n\r\n", Verdict::faulty, Fault::version, 12, 0},
      {"GET / HTTP/1.2\r\n\r\n", Verdict::faulty, Fault::version, 14, 0},
      {"GET / HTTP/1.11\r\n\r\n", Verdict::faulty, Fault::version, 15, 0},
      {"GET / http/1.1\r\n\r\n", Verdict::faulty, Fault::version, 7, 0},
      // The bound: a head of exactly `bound` bytes is whole; the byte past it is not judged, so a
      // fault after it is no fault, and one before it is.
      {rl + "X: " + std::string(41, 'a') + "\r\n\r\n", Verdict::whole, Fault::none, 64, 64},
      {rl + "X: " + std::string(41, 'a') + "\r\nBad Name: x\r\n\r\n", Verdict::too_long, Fault::none, 64, 63},
      {rl + "X: " + std::string(60, 'a') + "\x01\r\n\r\n", Verdict::too_long, Fault::none, 64, 16},
      {rl + "Bad Name: " + std::string(60, 'a') + "\r\n\r\n", Verdict::faulty, Fault::field_name, 20, 16},
      // A trailer section: field lines and the empty line, no request line.
      {"\r\n", Verdict::whole, Fault::none, 2, 2, HeadScan::Kind::trailer},
      {"X: y\r\nZ: w\r\n\r\nafter", Verdict::whole, Fault::none, 14, 14, HeadScan::Kind::trailer},
      {"X: y\r\n\n", Verdict::faulty, Fault::line_ending, 7, 0, HeadScan::Kind::trailer},
      {" X: y\r\n\r\n", Verdict::faulty, Fault::folded, 1, 0, HeadScan::Kind::trailer},
      {"X: " + std::string(20, 'a'), Verdict::too_long, Fault::none, 16, 0, HeadScan::Kind::trailer, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    for (const Cut cut : {Cut::whole, Cut::byte_at_a_time, Cut::at_crlfs}) {
      SCOPED_TRACE(static_cast<int>(cut));
      HeadScan scan(c.kind, c.bound);
      feed(scan, c.bytes, cut);
      EXPECT_EQ(scan.verdict(), c.verdict);
      EXPECT_EQ(scan.fault(), c.fault);
      EXPECT_EQ(scan.read(), c.read);
      EXPECT_EQ(scan.ready(), c.ready);
    }
  }
}

TEST(ChunkedBodyScan, JudgesEveryByteAsItComesAndHoldsALineUntilItIsWhole) {
  using Verdict = ChunkedBodyScan::Verdict;
  using Part = ChunkedBodyScan::Part;
  using LineFault = ChunkedBodyScan::LineFault;
  struct Case {
    std::string bytes;
    Verdict verdict;
    Part part;  // where a verdict other than whole fell
    std::uint64_t read;
    std::uint64_t ready;
    LineFault line_fault = LineFault::none;
    HeadScan::Fault trailer_fault = HeadScan::Fault::none;
    std::size_t line_bound = 16;
    std::size_t trailer_bound = 24;
  };
  const Case cases[] = {
      {"2\r\n{}\r\n0\r\n\r\nnext", Verdict::whole, Part::chunk_line, 12, 12},
      {"2;a=\"x\"\r\n{}\r\n1\r\nx\r\n0;b\r\nX: y\r\n\r\n", Verdict::whole, Part::chunk_line, 32, 32},
      {"0\r\n\r\n", Verdict::whole, Part::chunk_line, 5, 5},
      // A line is ready with its CRLF, the data as it comes; the CRLF after the data waits for the
      // next line, and the last chunk's line for the end of the trailer section.
      {"2\r", Verdict::more, Part::chunk_line, 2, 0},
      {"2\r\n{", Verdict::more, Part::chunk_line, 4, 4},
      {"2\r\n{}\r\n1\r", Verdict::more, Part::chunk_line, 9, 5},
      {"2\r\n{}\r\n1\r\nx", Verdict::more, Part::chunk_line, 11, 11},
      {"2\r\n{}\r\n0\r\nX: y\r\n\r", Verdict::more, Part::chunk_line, 17, 5},
      {"0\r\n\r", Verdict::more, Part::chunk_line, 4, 0},
      // Refused at the byte that shows it.
      {"800000G\r\n{}", Verdict::faulty, Part::chunk_line, 7, 0, LineFault::size},
      {"\r\n", Verdict::faulty, Part::chunk_line, 1, 0, LineFault::size},
      {"2;a=\"\x01\"\r\n", Verdict::faulty, Part::chunk_line, 6, 0, LineFault::extensions},
      {"2 \r\n", Verdict::faulty, Part::chunk_line, 3, 0, LineFault::extensions},
      {"2\r\n{}x\r\n", Verdict::faulty, Part::data_end, 6, 5},
      {"2\r\n{}\rx", Verdict::faulty, Part::data_end, 7, 5},
      {"2\r\n{}\r\n0\r\nBad Name: x\r\n\r\n", Verdict::faulty, Part::trailer, 14, 5, LineFault::none,
       HeadScan::Fault::field_name},
      {"0\r\nX: y\n", Verdict::faulty, Part::trailer, 8, 0, LineFault::none, HeadScan::Fault::line_ending},
      // Seventeen hex digits are more than 64 bits, as the parser reads a size.
      {"10000000000000000\r\n", Verdict::faulty, Part::chunk_line, 17, 0, LineFault::size, HeadScan::Fault::none, 64},
      {"ffffffffffffffff\r\n", Verdict::more, Part::chunk_line, 18, 18, LineFault::none, HeadScan::Fault::none, 64},
      // The bounds: a line of exactly its bound (CRLF included) is read; the byte past it is not.
      {"0;a=" + std::string(10, 'x') + "\r\n\r\n", Verdict::whole, Part::chunk_line, 18, 18},
      {"0;a=" + std::string(11, 'x') + "\r\n\r\n", Verdict::too_long, Part::chunk_line, 16, 0},
      {"2\r\n{}\r\n0;a=" + std::string(20, 'x'), Verdict::too_long, Part::chunk_line, 23, 5},
      {std::string(13, '0') + "2\r\n{}\r\n0\r\n\r\n", Verdict::whole, Part::chunk_line, 25, 25},
      {std::string(14, '0') + "2\r\n{}\r\n0\r\n\r\n", Verdict::too_long, Part::chunk_line, 16, 0},
      {"0\r\nX: " + std::string(17, 'a') + "\r\n\r\n", Verdict::whole, Part::chunk_line, 27, 27},
      {"0\r\nX: " + std::string(18, 'a') + "\r\n\r\n", Verdict::too_long, Part::trailer, 27, 0},
      {"0;a=" + std::string(10, 'x') + "\r\nX: " + std::string(17, 'a') + "\r\n\r\n", Verdict::whole, Part::chunk_line,
       40, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    for (const Cut cut : {Cut::whole, Cut::byte_at_a_time, Cut::at_crlfs}) {
      SCOPED_TRACE(static_cast<int>(cut));
      ChunkedBodyScan scan(c.line_bound, c.trailer_bound);
      feed(scan, c.bytes, cut);
      EXPECT_EQ(scan.verdict(), c.verdict);
      if (c.verdict != Verdict::more && c.verdict != Verdict::whole) {
        EXPECT_EQ(scan.part(), c.part);
      }
      EXPECT_EQ(scan.read(), c.read);
      EXPECT_EQ(scan.ready(), c.ready);
      EXPECT_EQ(scan.line_fault(), c.line_fault);
      EXPECT_EQ(scan.trailer_fault(), c.trailer_fault);
    }
  }
}

// A chunk line: its size, then extensions of tokens or quoted strings without control characters
// but HTAB, and CRLF; each line judged the same whole, a byte at a time and cut at its CRLF.
TEST(ChunkedBodyScan, ReadsAChunkLineAsASizeThenTokensOrQuotedStrings) {
  const std::string valid[] = {
      "", ";a", ";a=b", " ;a=b", "\t; a = b", ";a;b=c", ";a ;b", ";a=\"x\ty \\\" \xe9\"", ";a=\"\"", ";a=\"\\\t\""};
  const std::string invalid[] = {
      " ",         ";",           ";=b",        ";a=",     ";a b",       ";a=b c",      ";a ",
      ";a=\"\n\"", ";a=\"\\\n\"", ";a=\"\0\""s, ";a=\"x",  ";a=\"x\\\"", ";a=\"\x7f\"", ";a=\"x\"y",
      ";a=b\r",    "@",           ";a=b;",      ";a=\xe9", "\n",         "\rx",         "g"};
  for (const Cut cut : {Cut::whole, Cut::byte_at_a_time, Cut::at_crlfs}) {
    SCOPED_TRACE(static_cast<int>(cut));
    for (const auto& v : valid) {
      const std::string line = "1" + v + "\r\n";
      ChunkedBodyScan scan(kChunkLineBound, 64);
      feed(scan, line, cut);
      EXPECT_EQ(scan.verdict(), ChunkedBodyScan::Verdict::more) << testing::PrintToString(v);
      EXPECT_EQ(scan.ready(), line.size()) << testing::PrintToString(v);
    }
    for (const auto& v : invalid) {
      ChunkedBodyScan scan(kChunkLineBound, 64);
      feed(scan, "1" + v + "\r\n", cut);
      EXPECT_EQ(scan.verdict(), ChunkedBodyScan::Verdict::faulty) << testing::PrintToString(v);
      EXPECT_EQ(scan.part(), ChunkedBodyScan::Part::chunk_line) << testing::PrintToString(v);
      EXPECT_EQ(scan.ready(), 0U) << testing::PrintToString(v);
    }
  }
}

}  // namespace
