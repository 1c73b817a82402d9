// A connection's reads of a head and of a body, and the framing checks the parser leaves to the
// agent (request_framing.hpp): the parser is handed what the buffer holds and more is read while it
// needs more, as Beast's own reads do, but where it would wait on bytes that can no longer become a
// valid head or chunk line the read ends at once, so the same bytes get the same answer however
// they arrive.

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
  if (buffer_.size() > 0) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (reading == Reading::head) {
      head_read_ += used;
      head_checked_ = used < head_checked_ ? head_checked_ - used : 0;
    }
    if (ec != http::error::need_more) {
      parsed(reading, ec, after_read);
      return;
    }
    if (const auto fault = fault_while_waiting(reading)) {
      parsed(reading, fault, after_read);
      return;
    }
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
                              // A head or body cut short is the parser's to name; nothing begun is an
                              // end of stream.
                              ec = http::error::end_of_stream;
                              if (self->parser_->got_some()) self->parser_->put_eof(ec);
                              self->parsed(reading, ec, true);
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
    on_head(ec, head_read_);
  } else {
    on_body_part(ec);
  }
}

beast::error_code Session::fault_while_waiting(Reading reading) {
  const std::string_view pending = buffered(buffer_);
  if (reading == Reading::head) {
    // What the buffer holds is the head's unread rest; its lines must end in CRLF.
    const auto endings = framing::check_line_endings(pending, head_checked_);
    head_checked_ = endings.checked;
    return endings.faulty ? beast::error_code(http::error::bad_line_ending) : beast::error_code();
  }
  if (!parser_->chunked() || chunk_watch_.pending_ok(pending, parser_->get().body().text.size())) return {};
  server_->lines().chunk_line_refused.log(
      "agent server: a chunk line from {} can never end well (a control character, or a quote that does not "
      "close): answered 400",
      peer_.to_string());
  return http::error::bad_chunk;
}

void Session::on_chunk_line(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
  if (!framing::chunk_extensions_valid(text_of(extensions))) {
    server_->lines().chunk_line_refused.log(
        "agent server: a chunk line from {} has extensions that are not tokens or quoted strings without control "
        "characters: answered 400",
        peer_.to_string());
    ec = http::error::bad_chunk_extension;
    return;
  }
  chunk_watch_.chunk_announced(size, parser_->get().body().text.size());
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
