#pragma once
// The reads of a request's head and body from what a connection has buffered, without the socket:
// the connection hands over the bytes it holds after each read (framed_reads.cpp), and the fuzz
// target does the same with bytes cut anywhere. The agent judges every byte itself, as it arrives
// and only once (request_framing.hpp's HeadScan and ChunkedBodyScan), and hands the HTTP parser
// only what it can read whole: the head line by line, a chunk line once its CRLF has come, chunk
// data as it comes, and the last chunk's line with its trailer section once that has ended. So
// the parser never waits in the middle of a line (where it would read it again on every read, and
// where Boost.Beast 1.74 asserts on a last chunk's line that arrives in pieces), and a verdict
// falls at the byte that decides it: the same however the bytes were cut.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "nightweave_core/agent_server/http_transport.hpp"
#include "nightweave_core/agent_server/request_framing.hpp"

namespace nightweave_core::agent_server::transport {

namespace beast = boost::beast;
namespace http = beast::http;

// A run body as the parser stores it: a text whose storage is asked for before bytes are stored in
// it, at once for a declared length and as chunks come for a chunked body (the parser holds each
// to the body limit first). When the storage cannot be had, the read ends with not_enough_memory
// instead of an exception out of the I/O loop.
struct UploadBody {
  struct value_type {
    std::string text;
    // Called with the size the storage is about to grow to; may throw (a test's fault point).
    const std::function<void(std::size_t)>* before_growth = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.text.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      make_room(static_cast<std::size_t>(*length), ec);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      const std::size_t size = body_.text.size();
      if (extra > body_.text.max_size() - size) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      if (!make_room(size + extra, ec)) return 0;
      body_.text.resize(size + extra);  // within the room made: nothing is allocated
      boost::asio::buffer_copy(boost::asio::buffer(body_.text.data() + size, extra), buffers);
      return extra;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    bool make_room(std::size_t bytes, beast::error_code& ec) {
      ec = {};
      if (bytes <= body_.text.capacity()) return true;
      try {
        if (body_.before_growth != nullptr && *body_.before_growth) (*body_.before_growth)(bytes);
        body_.text.reserve(bytes);
        return true;
      } catch (const std::bad_alloc&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return false;
      }
    }

    value_type& body_;
  };
};

using RequestParser = http::request_parser<UploadBody>;

// What a request may hold: its head (request line to empty line), its body, a chunk line (size,
// extensions and CRLF) and the trailer section after the last chunk.
struct ReadBounds {
  std::size_t head_bytes = 16 * 1024;
  std::uint64_t body_bytes = 2 * 1024 * 1024;
  std::size_t chunk_line_bytes = framing::kChunkLineBound;
  std::size_t trailer_bytes = 16 * 1024;
};
// The bounds of the transport's limits: the trailer section within the head's.
ReadBounds read_bounds(const TransportLimits& limits);

// The verdicts of the reads that the HTTP library has no word for.
enum class ReadError {
  chunk_line_too_long = 1,  // a chunk line past its bound
  trailer_too_long,         // a trailer section past its bound
  parser_disagrees,         // the parser read the bytes otherwise than the agent's own checks
};
const boost::system::error_category& read_category();
inline boost::system::error_code make_error_code(ReadError e) { return {static_cast<int>(e), read_category()}; }

class RequestReads {
 public:
  // What a step's verdict is about.
  enum class Part { head, data, chunk_line, trailer };
  struct Step {
    // Bytes from the front of those handed over that the parser took: the caller drops them
    // before the next step.
    std::size_t used = 0;
    // need_more: read on and step again with what follows; none: the head is whole (reading a
    // head) or the body is (reading a body); anything else the verdict: the parser's own, or the
    // agent's (HTTP library codes for a faulty head line, chunk line or trailer line, and
    // header_limit for a head past its bound; ReadError for a chunk line or trailer section past
    // its bound).
    beast::error_code ec = http::error::need_more;
    Part part = Part::head;
  };

  explicit RequestReads(ReadBounds bounds) : bounds_(bounds) {}

  // Before a request's head, with a parser that has read nothing: sets its limits.
  void start_head(http::basic_parser<true>& parser);
  // Once the head is whole, before its body.
  void start_body(http::basic_parser<true>& parser);
  // Judges what `buffered` holds past what the steps before have judged (the bytes before it
  // unchanged, those used dropped from its front) and hands the parser what it can read.
  Step step(http::basic_parser<true>& parser, std::string_view buffered);
  // The peer's stream has ended: what the read ends with (partial_message once something of the
  // request has come, else end_of_stream).
  beast::error_code end_of_stream() const;

  // The head's bytes the parser has taken.
  std::size_t head_bytes() const { return head_taken_; }
  // Bytes handed to the parser, and bytes judged by the agent, since this was made: each byte
  // is judged once and handed at most twice (a field line's next byte once before its line).
  std::uint64_t handed_total() const { return handed_total_; }
  std::uint64_t judged_total() const { return judged_total_; }

 private:
  enum class Phase { head, body };
  // Hands the parser buffered[*handed, upto): true while it reads on without a verdict.
  bool hand(http::basic_parser<true>& parser, std::string_view buffered, std::size_t& handed, std::size_t upto,
            beast::error_code& ec);
  Step head_step(http::basic_parser<true>& parser, std::string_view buffered);
  Step body_step(http::basic_parser<true>& parser, std::string_view buffered);
  Step done(std::size_t handed, beast::error_code ec, Part part);
  // Of a body's verdict: where it fell, and its code.
  Part body_part() const;
  beast::error_code body_fault() const;

  ReadBounds bounds_;
  Phase phase_ = Phase::head;
  bool chunked_ = false;
  std::uint64_t length_left_ = 0;  // of a declared length: the bytes the parser has yet to take
  framing::HeadScan head_{framing::HeadScan::Kind::head, 0};
  framing::ChunkedBodyScan body_{0, 0};
  // Of the head or the body being read: the bytes the parser has taken (the front of the bytes
  // handed over is the next of them).
  std::uint64_t taken_ = 0;
  std::uint64_t offered_ = 0;  // of the head: the bytes the parser has been offered
  std::size_t head_taken_ = 0;
  std::uint64_t handed_total_ = 0;
  std::uint64_t judged_total_ = 0;
};

}  // namespace nightweave_core::agent_server::transport

namespace boost::system {
template <>
struct is_error_code_enum<nightweave_core::agent_server::transport::ReadError> : std::true_type {};
}  // namespace boost::system
