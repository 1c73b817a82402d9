// The reads of a request's head and body without the socket (request_reads.hpp).

#include "request_reads.hpp"

#include <algorithm>
#include <limits>

namespace nightweave_core::agent_server::transport {
namespace {

class ReadCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "agent request reads"; }
  std::string message(int ev) const override {
    switch (static_cast<ReadError>(ev)) {
      case ReadError::chunk_line_too_long: return "chunk line too long";
      case ReadError::trailer_too_long: return "trailer section too long";
      case ReadError::parser_disagrees: return "the parser read the request otherwise than the agent's checks";
    }
    return "unknown read error";
  }
};

beast::error_code head_fault(framing::HeadScan::Fault fault) {
  using Fault = framing::HeadScan::Fault;
  switch (fault) {
    case Fault::method: return http::error::bad_method;
    case Fault::target: return http::error::bad_target;
    case Fault::version: return http::error::bad_version;
    case Fault::field_name: return http::error::bad_field;
    case Fault::field_value: return http::error::bad_value;
    case Fault::folded: return http::error::bad_obs_fold;
    case Fault::line_ending:
    case Fault::none: break;
  }
  return http::error::bad_line_ending;
}

}  // namespace

const boost::system::error_category& read_category() {
  static const ReadCategory category;
  return category;
}

ReadBounds read_bounds(const TransportLimits& limits) {
  ReadBounds bounds;
  bounds.head_bytes = limits.max_head_bytes;
  bounds.body_bytes = limits.max_body_bytes;
  bounds.chunk_line_bytes = framing::kChunkLineBound;
  bounds.trailer_bytes = limits.max_head_bytes;
  return bounds;
}

void RequestReads::start_head(http::basic_parser<true>& parser) {
  phase_ = Phase::head;
  head_ = framing::HeadScan(framing::HeadScan::Kind::head, bounds_.head_bytes);
  taken_ = 0;
  offered_ = 0;
  head_taken_ = 0;
  // The head's bound is the agent's: the parser is handed at most that much of a head, so its own
  // limit (which it applies to each call's bytes) never falls first.
  const std::uint64_t parser_limit =
      std::min<std::uint64_t>(bounds_.head_bytes + std::uint64_t{1}, std::numeric_limits<std::uint32_t>::max());
  parser.header_limit(static_cast<std::uint32_t>(parser_limit));
  parser.body_limit(bounds_.body_bytes);
}

void RequestReads::start_body(http::basic_parser<true>& parser) {
  phase_ = Phase::body;
  chunked_ = parser.chunked();
  length_left_ = parser.content_length().value_or(0);
  body_ = framing::ChunkedBodyScan(bounds_.chunk_line_bytes, bounds_.trailer_bytes);
  taken_ = 0;
  // The parser reads on through every piece it is handed (chunk lines and data) in one call.
  parser.eager(true);
}

RequestReads::Step RequestReads::step(http::basic_parser<true>& parser, std::string_view buffered) {
  return phase_ == Phase::head ? head_step(parser, buffered) : body_step(parser, buffered);
}

beast::error_code RequestReads::end_of_stream() const {
  if (phase_ == Phase::head && taken_ == 0 && head_.read() == 0) return http::error::end_of_stream;
  return http::error::partial_message;
}

bool RequestReads::hand(http::basic_parser<true>& parser, std::string_view buffered, std::size_t& handed,
                        std::size_t upto, beast::error_code& ec) {
  const std::size_t given = upto - handed;
  handed_total_ += given;
  handed += parser.put(boost::asio::buffer(buffered.data() + handed, given), ec);
  if (ec == http::error::need_more) ec = {};
  return !ec;
}

RequestReads::Step RequestReads::done(std::size_t handed, beast::error_code ec, Part part) {
  taken_ += handed;
  if (phase_ == Phase::head) head_taken_ += handed;
  return Step{handed, ec, part};
}

RequestReads::Step RequestReads::head_step(http::basic_parser<true>& parser, std::string_view buffered) {
  using Verdict = framing::HeadScan::Verdict;
  // The bytes not yet judged, up to a verdict. The parser is then handed what is ready: every line
  // it holds was ready before the byte of the agent's verdict, so the parser's verdict on it, if
  // any, comes first, as it would have had the bytes come one at a time.
  const auto at = static_cast<std::size_t>(head_.read() - taken_);
  if (head_.verdict() == Verdict::more && at < buffered.size()) judged_total_ += head_.scan(buffered.substr(at));
  std::size_t handed = 0;
  const auto ready = static_cast<std::size_t>(head_.ready() - taken_);
  if (head_.ready() > offered_) {
    // From the first byte the parser has not taken: the byte after a field line, which it saw with
    // that line, is handed again with its own line.
    offered_ = head_.ready();
    beast::error_code ec;
    if (!hand(parser, buffered, handed, ready, ec)) return done(handed, ec, Part::head);
    if (parser.is_header_done() != (head_.verdict() == Verdict::whole)) {
      return done(handed, ReadError::parser_disagrees, Part::head);
    }
  }
  switch (head_.verdict()) {
    case Verdict::more: break;
    case Verdict::whole:
      return done(handed, handed == ready ? beast::error_code() : ReadError::parser_disagrees, Part::head);
    case Verdict::faulty: return done(handed, head_fault(head_.fault()), Part::head);
    case Verdict::too_long: return done(handed, http::error::header_limit, Part::head);
  }
  return done(handed, http::error::need_more, Part::head);
}

RequestReads::Step RequestReads::body_step(http::basic_parser<true>& parser, std::string_view buffered) {
  using Verdict = framing::ChunkedBodyScan::Verdict;
  std::size_t handed = 0;
  beast::error_code ec;
  if (!chunked_) {
    // A declared length: the agent has nothing to judge, and the parser is handed its body.
    const auto upto = static_cast<std::size_t>(std::min<std::uint64_t>(buffered.size(), length_left_));
    if (upto == 0) return done(0, http::error::need_more, Part::data);
    const bool on = hand(parser, buffered, handed, upto, ec);
    length_left_ -= handed;
    if (!on) return done(handed, ec, Part::data);
    if (handed != upto || parser.is_done() != (length_left_ == 0)) {
      return done(handed, ReadError::parser_disagrees, Part::data);
    }
    return done(handed, parser.is_done() ? beast::error_code() : http::error::need_more, Part::data);
  }
  // As a head's: judged up to a verdict, then what is ready handed over, which the parser takes
  // whole (whole chunk lines with the CRLF before them, data, and the last chunk's line with the
  // trailer section once that has ended).
  const auto at = static_cast<std::size_t>(body_.read() - taken_);
  if (body_.verdict() == Verdict::more && at < buffered.size()) judged_total_ += body_.scan(buffered.substr(at));
  const auto ready = static_cast<std::size_t>(body_.ready() - taken_);
  if (ready > 0) {
    // What the parser refuses of them (a size over the body limit, a trailer field it will not
    // take) is about the trailer section when that is all there is left, else about chunks.
    const Part part = body_.verdict() == Verdict::whole ? Part::trailer : Part::data;
    if (!hand(parser, buffered, handed, ready, ec)) return done(handed, ec, part);
    if (handed != ready || parser.is_done() != (body_.verdict() == Verdict::whole)) {
      return done(handed, ReadError::parser_disagrees, part);
    }
  }
  switch (body_.verdict()) {
    case Verdict::more: break;
    case Verdict::whole: return done(handed, {}, Part::trailer);
    case Verdict::faulty: return done(handed, body_fault(), body_part());
    case Verdict::too_long:
      return done(handed, body_part() == Part::trailer ? ReadError::trailer_too_long : ReadError::chunk_line_too_long,
                  body_part());
  }
  return done(handed, http::error::need_more, Part::data);
}

RequestReads::Part RequestReads::body_part() const {
  return body_.part() == framing::ChunkedBodyScan::Part::trailer ? Part::trailer : Part::chunk_line;
}

beast::error_code RequestReads::body_fault() const {
  if (body_.part() == framing::ChunkedBodyScan::Part::trailer) return head_fault(body_.trailer_fault());
  if (body_.part() == framing::ChunkedBodyScan::Part::chunk_line &&
      body_.line_fault() == framing::ChunkedBodyScan::LineFault::extensions) {
    return http::error::bad_chunk_extension;
  }
  // A size that is not one, or a chunk's data not followed by CRLF.
  return http::error::bad_chunk;
}

}  // namespace nightweave_core::agent_server::transport
