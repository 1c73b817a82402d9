// A connection's reads of a head and of a body, and the framing checks the parser leaves to the
// agent: the bytes the buffer holds go to the reads (request_reads.hpp), which judge each byte once
// as it arrives and hand the parser only what it can read whole, and more is read while they need
// more, as Beast's own reads do; a verdict falls at the byte that decides it, so the same bytes get
// the same answer however they arrive.

#include <boost/asio/post.hpp>

#include "nightweave_core/agent_server/request_framing.hpp"
#include "tf/diag.hpp"
#include "transport.hpp"

namespace nightweave_core::agent_server::transport {
namespace {

// Bytes asked of the socket at a time by a head's or a body's read, as Beast's reads ask.
constexpr std::size_t kParsedReadChunk = 64 * 1024;

std::string_view text_of(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

void Session::parse_buffered(Reading reading, bool after_read) {
  const RequestReads::Step step = reads_.step(*parser_, buffered(buffer_));
  buffer_.consume(step.used);
  read_part_ = step.part;
  // The time of a body's last growth is known at each read.
  if (reading == Reading::body) note_body_progress();
  if (step.ec != http::error::need_more) {
    parsed(reading, step.ec, after_read);
    return;
  }
  const std::size_t room = beast::read_size(buffer_, kParsedReadChunk);
  if (room == 0) {
    parsed(reading, http::error::buffer_overflow, after_read);
    return;
  }
  stream_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this(), reading](beast::error_code ec, std::size_t n) {
                            if (self->phase_ == Phase::closed) return;
                            self->buffer_.commit(n);
                            if (ec == net::error::eof) {
                              // A head or body cut short is a partial message; nothing begun is an
                              // end of stream.
                              self->parsed(reading, self->reads_.end_of_stream(), true);
                              return;
                            }
                            if (ec) {
                              self->parsed(reading, ec, true);
                              return;
                            }
                            self->parse_buffered(reading, true);
                          });
}

void Session::parsed(Reading reading, beast::error_code ec, bool after_read) {
  if (!after_read) {
    // Nothing was read: the answer comes from the loop, not from within the call that began the read.
    net::post(stream_.get_executor(), [self = shared_from_this(), reading, ec] {
      if (self->phase_ == Phase::closed) return;
      self->parsed(reading, ec, true);
    });
    return;
  }
  if (reading == Reading::head) {
    on_head(ec, reads_.head_bytes());
  } else {
    on_body_part(ec);
  }
}

void Session::body_refused(beast::error_code ec) {
  if (read_part_ == RequestReads::Part::chunk_line) {
    server_->lines().chunk_line_refused.log("agent server: a chunk line from {} cannot be read ({}): answered 400",
                                            peer_.to_string(), ec.message());
  } else if (read_part_ == RequestReads::Part::trailer) {
    server_->lines().trailer_refused.log(
        "agent server: the trailer section of a request from {} cannot be read ({}): answered 400", peer_.to_string(),
        ec.message());
  }
}

std::optional<Reply> Session::framing_refusal() {
  const auto& request = parser_->get();
  const auto [first_coding, end_codings] = request.equal_range(http::field::transfer_encoding);
  const bool coded = first_coding != end_codings;
  // An HTTP/1.0 message with a transfer coding may have been framed otherwise by what passed it on:
  // its connection ends after its answer.
  close_after_answer_ = coded && request.version() == 10;
  auto codings = framing::TransferCodings::chunked;
  if (coded) {
    framing::TransferCodingsReader reader;
    for (auto it = first_coding; it != end_codings; ++it) reader.line(text_of(it->value()));
    codings = reader.result();
    // The parser must read the body as the list says: as chunks.
    if (codings == framing::TransferCodings::chunked && !parser_->chunked()) codings = framing::TransferCodings::faulty;
  }
  if (codings == framing::TransferCodings::faulty) {
    // A transfer coding whose last is not chunked, or a list that cannot be read whole, leaves the
    // body's end unknown: whatever follows the head may be its body.
    server_->lines().coding_refused.log(
        "agent server: a request from {} has a Transfer-Encoding that is not one list ending in one chunked: "
        "answered 400",
        peer_.to_string());
    return Reply{400, {}, {}};
  }
  const std::size_t hosts = request.count(http::field::host);
  if ((hosts == 0 && request.version() >= 11) || hosts > 1 ||
      (hosts == 1 && !framing::host_valid(text_of(request[http::field::host])))) {
    server_->lines().host_refused.log("agent server: a request from {} has {} Host: answered 400", peer_.to_string(),
                                      hosts == 0 ? "no" : (hosts > 1 ? "more than one" : "an invalid"));
    return Reply{400, {}, {}};
  }
  if (codings == framing::TransferCodings::not_applied) {
    server_->lines().coding_not_applied.log(
        "agent server: a request from {} asks for a transfer coding other than chunked: answered 501",
        peer_.to_string());
    return Reply{501, {}, {}};
  }
  return std::nullopt;
}

}  // namespace nightweave_core::agent_server::transport
