// The agent's reads of a request's head (the transport's request_reads.hpp), stepped as a
// connection steps them over bytes that arrive whole, a byte at a time or cut after each CRLF: a
// head whose fault only the HTTP parser judges (a field it reads, in a line the agent's own checks
// take) is refused as soon as the parser can be handed that line, though the head never ends.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cuts.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "request_reads.hpp"

namespace {

namespace as = nightweave_core::agent_server;
namespace http = boost::beast::http;
using as::transport::RequestParser;
using as::transport::RequestReads;

using agent_cuts::Cut;
using agent_cuts::name_of;
using agent_cuts::pieces_of;

// The head's verdict, and the bytes that had arrived when it fell (none: the reads still wait).
struct Verdict {
  boost::beast::error_code ec;
  std::size_t arrived = 0;
};

std::optional<Verdict> head_verdict(std::string_view stream, Cut cut) {
  RequestReads reads(as::transport::read_bounds(as::TransportLimits{}));
  RequestParser parser;
  reads.start_head(parser);
  std::string buffered;
  std::size_t arrived = 0;
  for (const std::string_view piece : pieces_of(stream, cut)) {
    buffered.append(piece);
    arrived += piece.size();
    const RequestReads::Step step = reads.step(parser, buffered);
    buffered.erase(0, step.used);
    if (step.ec != http::error::need_more) return Verdict{step.ec, arrived};
  }
  return std::nullopt;
}

TEST(AgentRequestReads, AHeadThatNeverEndsIsRefusedOnceTheParserHasTheLineItRefuses) {
  const std::string head = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
  // Each stream ends with the first byte of the line after the faulty one: a parser looks one byte
  // past a field line before it reads it, so the verdict falls at that byte.
  struct Case {
    std::string stream;
    http::error expected;
  };
  const Case cases[] = {
      {head + "Content-Length: x\r\nX", http::error::bad_content_length},
      {head + "Content-Length: 99999999999999999999999\r\nX", http::error::bad_content_length},
      {head + "Content-Length: 2\r\nContent-Length: 3\r\nX", http::error::bad_content_length},
      {head + "Content-Length: 2, 3\r\nX", http::error::bad_content_length},
      {head + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\nX", http::error::bad_content_length},
      {head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\nX", http::error::bad_transfer_encoding},
      {head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\nX", http::error::bad_transfer_encoding},
      {head + "Connection: a b\r\nX", http::error::bad_value},
      {head + "Connection: close, @\r\nX", http::error::bad_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stream));
    for (const Cut cut : {Cut::whole, Cut::byte_at_a_time, Cut::at_crlfs}) {
      SCOPED_TRACE(name_of(cut));
      const std::optional<Verdict> verdict = head_verdict(c.stream, cut);
      if (!verdict) {
        ADD_FAILURE() << "no verdict: the reads wait for the head's end";
        continue;
      }
      EXPECT_EQ(verdict->ec, c.expected) << verdict->ec.message();
      EXPECT_EQ(verdict->arrived, c.stream.size());
    }
    // Without the next line's first byte the parser cannot be handed the line: no verdict yet.
    EXPECT_FALSE(head_verdict(c.stream.substr(0, c.stream.size() - 1), Cut::byte_at_a_time).has_value());
  }
}

}  // namespace
