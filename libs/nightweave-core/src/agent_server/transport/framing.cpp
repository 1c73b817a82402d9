// The framing checks the agent server makes beside its HTTP parser (request_framing.hpp).

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <boost/beast/core/string.hpp>

#include "nightweave_core/agent_server/request_framing.hpp"
#include "tf/url.hpp"

namespace nightweave_core::agent_server::framing {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ws(unsigned char c) { return c == ' ' || c == '\t'; }

// tchar, one table look-up a byte: a head's names are read a byte at a time.
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
bool is_tchar(unsigned char c) { return kTchar[c]; }

// What a field value may hold: HTAB, SP, VCHAR and obs-text.
bool is_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// qdtext: HTAB, SP, and every visible character but DQUOTE and backslash, obs-text included.
bool is_qdtext(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != '"' && c != '\\' && c != 0x7f); }
// What may follow a backslash in a quoted string: HTAB, SP, VCHAR, obs-text.
bool is_quoted_pair_char(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }

bool is_unreserved(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// The zero test is needed because std::strchr also finds the string's own terminator, so without
// it a NUL byte would pass as a sub-delim.
bool is_sub_delim(unsigned char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }

// A text read from the front, as the list grammar goes.
class Cursor {
 public:
  // Holds a view of the text, not a copy, so the text must outlive the cursor; take leaves the
  // position unchanged when the byte does not match.
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return at_ == text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }
  bool take(char c) {
    if (at_end() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  void skip_ws() {
    while (!at_end() && is_ws(peek())) ++at_;
  }
  // 1*tchar; empty when there is none.
  std::string_view token() {
    const std::size_t from = at_;
    while (!at_end() && is_tchar(peek())) ++at_;
    return text_.substr(from, at_ - from);
  }
  // Returns false when no opening quote is there, and also when the string holds a byte it may not
  // or ends before its closing quote; a failure may leave the cursor past bytes already read. E.g.
  // "a\"b" in quotes is accepted, because the backslash admits the inner quote.
  bool quoted_string() {
    if (!take('"')) return false;
    while (!at_end()) {
      const unsigned char c = peek();
      ++at_;
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end() || !is_quoted_pair_char(peek())) return false;
        ++at_;
      } else if (!is_qdtext(c)) {
        return false;
      }
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Takes the text between a host's brackets. A leading v or V is checked against the IPvFuture
// grammar below, and anything else must parse as an IPv6 address.
bool ip_literal_valid(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    std::size_t at = 1;
    while (at < inside.size() && is_hex(static_cast<unsigned char>(inside[at]))) ++at;
    if (at == 1 || at == inside.size() || inside[at] != '.') return false;
    if (++at == inside.size()) return false;
    for (; at < inside.size(); ++at) {
      const auto c = static_cast<unsigned char>(inside[at]);
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
    }
    return true;
  }
  // inet_pton needs a NUL-terminated string. The zeroed 64-byte buffer holds at most 63 bytes of
  // text plus its terminator, and a longer literal is refused before the copy.
  std::array<char, 64> text{};
  if (inside.size() >= text.size()) return false;
  std::memcpy(text.data(), inside.data(), inside.size());
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.data(), &address) == 1;
}

}  // namespace

// Called once per Transfer-Encoding field line. The count, the other flag and the last coding
// carry over between calls, so lines "gzip" then "chunked" read as one list, and once faulty,
// later lines are ignored.
void TransferCodingsReader::line(std::string_view value) {
  if (faulty_) return;
  // #transfer-coding: [ element ] *( OWS "," OWS [ element ] ), an element being
  // token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) ).
  Cursor in(value);
  for (;;) {
    in.skip_ws();
    if (in.at_end()) return;
    // Empty list elements (a bare or repeated comma) are skipped, as the list grammar allows.
    if (in.take(',')) continue;
    const std::string_view coding = in.token();
    if (coding.empty()) {
      faulty_ = true;
      return;
    }
    // Coding names compare case-insensitively, so "Chunked" counts as chunked.
    if (boost::beast::iequals({coding.data(), coding.size()}, "chunked")) {
      ++chunked_;
      last_chunked_ = true;
    } else {
      other_ = true;
      last_chunked_ = false;
    }
    // Each parameter needs a name, "=" and a token or quoted value; a ";" missing either makes the
    // list faulty.
    for (;;) {
      in.skip_ws();
      if (!in.take(';')) break;
      in.skip_ws();
      const bool named = !in.token().empty();
      in.skip_ws();
      const bool valued = named && in.take('=');
      in.skip_ws();
      if (!valued || (!in.quoted_string() && in.token().empty())) {
        faulty_ = true;
        return;
      }
    }
    if (in.at_end()) return;
    // After an element only the line's end or a comma may come; e.g. "chunked x" is faulty at the
    // x.
    if (!in.take(',')) {
      faulty_ = true;
      return;
    }
  }
}

// Chunked must appear exactly once and last. "chunked" gives chunked and "gzip, chunked" gives
// not_applied. "chunked, gzip" and "chunked, chunked" give faulty, as does a reader that saw no
// line, since chunked_ is then 0.
TransferCodings TransferCodingsReader::result() const {
  if (faulty_ || chunked_ != 1 || !last_chunked_) return TransferCodings::faulty;
  return other_ ? TransferCodings::not_applied : TransferCodings::chunked;
}

bool host_valid(std::string_view value) {
  // uri-host [":" port]: no user information, and the host a bracketed literal or a reg-name.
  const auto authority = tf::split_authority(value);
  // Any '@' refuses the value, since a host may carry no user information; so does a value that
  // tf::split_authority cannot split.
  if (!authority || value.find('@') != std::string_view::npos) return false;
  const std::string_view host = authority->host;
  if (!host.empty() && host[0] == '[') {
    if (!ip_literal_valid(host.substr(1, host.size() - 2))) return false;
  } else {
    // reg-name: *( unreserved / pct-encoded / sub-delims ), an IPv4 address among them.
    for (std::size_t at = 0; at < host.size(); ++at) {
      const auto c = static_cast<unsigned char>(host[at]);
      // A '%' needs two hex digits that are still inside the host. "a%41" passes, with at moving
      // from 1 to 3, while "a%4" fails because at + 2 equals the size.
      if (c == '%') {
        if (at + 2 >= host.size() || !is_hex(static_cast<unsigned char>(host[at + 1])) ||
            !is_hex(static_cast<unsigned char>(host[at + 2]))) {
          return false;
        }
        at += 2;
      } else if (!is_unreserved(c) && !is_sub_delim(c)) {
        return false;
      }
    }
  }
  // A missing or empty port passes; otherwise every port byte must be a digit.
  for (const char c : authority->port.value_or(std::string_view{})) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Advances a chunk line's state by one byte: a hex size, then extensions of ";" and a name with an
// optional "=" and a token or quoted value, then CRLF. For 1a;x="y" CR LF the states after each
// byte are size, size, bws_before_name, name, bws_before_value, quoted, quoted, after_quoted, cr,
// done.
ChunkLine::State ChunkLine::step(State state, unsigned char c) {
  // After the size, a name or a value: BWS before the next ";", that ";", or the line's end.
  const auto after_item = [](unsigned char b) {
    if (is_ws(b)) return State::bws_before_semi;
    if (b == ';') return State::bws_before_name;
    return b == '\r' ? State::cr : State::faulty;
  };
  switch (state) {
    case State::size_first: return is_hex(c) ? State::size : State::faulty;
    case State::size: return is_hex(c) ? State::size : after_item(c);
    case State::token_value: return is_tchar(c) ? State::token_value : after_item(c);
    case State::after_quoted: return after_item(c);
    case State::bws_before_semi:
      if (is_ws(c)) return State::bws_before_semi;
      return c == ';' ? State::bws_before_name : State::faulty;
    case State::bws_before_name:
      if (is_ws(c)) return State::bws_before_name;
      return is_tchar(c) ? State::name : State::faulty;
    case State::name:
      if (is_tchar(c)) return State::name;
      if (c == '\r') return State::cr;
      // A name may end its item with no value: the fallthrough lets whitespace, ';' or '=' follow
      // it, as in bws_after_name.
      [[fallthrough]];
    case State::bws_after_name:
      if (is_ws(c)) return State::bws_after_name;
      if (c == ';') return State::bws_before_name;
      return c == '=' ? State::bws_before_value : State::faulty;
    case State::bws_before_value:
      if (is_ws(c)) return State::bws_before_value;
      if (c == '"') return State::quoted;
      return is_tchar(c) ? State::token_value : State::faulty;
    case State::quoted:
      if (c == '"') return State::after_quoted;
      if (c == '\\') return State::quoted_pair;
      return is_qdtext(c) ? State::quoted : State::faulty;
    case State::quoted_pair: return is_quoted_pair_char(c) ? State::quoted : State::faulty;
    case State::cr: return c == '\n' ? State::done : State::faulty;
    case State::done:
    case State::faulty: break;
  }
  return State::faulty;
}

// A head begins with the request line's method, while a trailer section begins directly at a field
// line.
HeadScan::HeadScan(Kind kind, std::size_t bound)
    : bound_(bound), state_(kind == Kind::head ? State::method_first : State::line_start) {}

// Judges bytes until a verdict or the end of more and returns how many it consumed; bytes after a
// verdict are left to the caller. read_ counts every byte judged across calls, so the bound holds
// for the whole section however it is split.
std::size_t HeadScan::scan(std::string_view more) {
  std::size_t at = 0;
  while (at < more.size() && verdict_ == Verdict::more) {
    // A byte past the bound is not judged: the section is too long whatever it holds.
    if (read_ == bound_) {
      verdict_ = Verdict::too_long;
      break;
    }
    if (state_ == State::value || state_ == State::name) {
      // A value's or a name's bytes, most of a head, in one run up to the first that ends it (or
      // that it cannot hold).
      const bool value = state_ == State::value;
      // end stops the run at the bound, so read_ never passes bound_. With bound_ 8192, read_ 8190
      // and 100 bytes left, the run covers at most 2 bytes, and the next pass reports too_long.
      const std::size_t end = at + std::min(more.size() - at, bound_ - read_);
      const std::size_t from = at;
      while (at < end && (value ? is_field_char(static_cast<unsigned char>(more[at]))
                                : is_tchar(static_cast<unsigned char>(more[at])))) {
        ++at;
      }
      read_ += at - from;
      // A run that reached end restarts the loop, where the input is used up or the bound check
      // fires; a run stopped early hands its ending byte to step.
      if (at == end) continue;
    }
    const auto c = static_cast<unsigned char>(more[at++]);
    ++read_;
    step(c);
  }
  return at;
}

void HeadScan::fail(Fault fault) {
  verdict_ = Verdict::faulty;
  fault_ = fault;
}

void HeadScan::step(unsigned char c) {
  // A LF ends a line only after its CR.
  if (c == '\n' && state_ != State::request_lf && state_ != State::value_lf && state_ != State::end_lf) {
    return fail(Fault::line_ending);
  }
  switch (state_) {
    case State::method_first:
      if (!is_tchar(c)) return fail(Fault::method);
      state_ = State::method;
      return;
    case State::method:
      if (c == ' ') {
        state_ = State::target_first;
      } else if (!is_tchar(c)) {
        fail(Fault::method);
      }
      return;
    case State::target_first:
    case State::target:
      // A space right after the method is judged in target_first and fails as a target byte, so an
      // empty target is refused.
      if (c == ' ' && state_ == State::target) {
        state_ = State::version;
      } else if (c < 0x21 || c > 0x7e) {
        fail(Fault::target);
      } else {
        state_ = State::target;
      }
      return;
    case State::version:
      // Matches the bytes of "HTTP/1." one at a time, with version_at_ counting the matches; after
      // seven matches a single minor digit, 0 or 1, must follow.
      if (c != static_cast<unsigned char>("HTTP/1."[version_at_])) return fail(Fault::version);
      if (++version_at_ == 7) state_ = State::version_digit;
      return;
    case State::version_digit:
      if (c != '0' && c != '1') return fail(Fault::version);
      state_ = State::version_cr;
      return;
    case State::version_cr:
      if (c != '\r') return fail(Fault::version);
      state_ = State::request_lf;
      return;
    case State::request_lf:
      if (c != '\n') return fail(Fault::line_ending);
      state_ = State::line_start;
      ready_ = read_;
      return;
    case State::line_start:
      if (c == '\r') {
        state_ = State::end_lf;
      } else if (is_ws(c)) {
        return fail(Fault::folded);
      } else if (is_tchar(c)) {
        state_ = State::name;
      } else {
        return fail(Fault::field_name);
      }
      // The field line before is whole now that the next line has begun.
      if (after_field_) ready_ = read_;
      return;
    case State::name:
      if (c == ':') {
        state_ = State::value;
      } else if (!is_tchar(c)) {
        fail(Fault::field_name);
      }
      return;
    case State::value:
      if (c == '\r') {
        state_ = State::value_lf;
      } else if (!is_field_char(c)) {
        fail(Fault::field_value);
      }
      return;
    case State::value_lf:
      if (c != '\n') return fail(Fault::line_ending);
      state_ = State::line_start;
      after_field_ = true;
      return;
    case State::end_lf:
      if (c != '\n') return fail(Fault::line_ending);
      state_ = State::done;
      verdict_ = Verdict::whole;
      ready_ = read_;
      return;
    case State::done: return;
  }
}

ChunkedBodyScan::ChunkedBodyScan(std::size_t line_bound, std::size_t trailer_bound)
    : line_bound_(line_bound), trailer_(HeadScan::Kind::trailer, trailer_bound) {}

void ChunkedBodyScan::fail(Part part) {
  verdict_ = Verdict::faulty;
  part_ = part;
}

// Judges a chunked body like HeadScan::scan and returns the bytes consumed. ready_ advances after
// each whole chunk line and along with the data. It does not cover a chunk's closing CRLF, which
// goes with the next line, nor the last chunk's line, which waits for its trailer.
std::size_t ChunkedBodyScan::scan(std::string_view more) {
  using Line = ChunkLine::State;
  std::size_t at = 0;
  while (at < more.size() && verdict_ == Verdict::more) {
    switch (state_) {
      case State::line: {
        // A byte past the bound is not judged, as in a head.
        if (line_read_ == line_bound_) {
          verdict_ = Verdict::too_long;
          part_ = Part::chunk_line;
          return at;
        }
        if (line_ == Line::name || line_ == Line::token_value || line_ == Line::quoted) {
          // An extension's name or value, most of a long line, in one run up to the first byte
          // that ends it (or that it cannot hold).
          const bool quoted = line_ == Line::quoted;
          // As in a head, the run stops at the line bound, so line_read_ never passes line_bound_;
          // read_ counts the whole body, while line_read_ counts only the current line.
          const std::size_t end = at + std::min(more.size() - at, line_bound_ - line_read_);
          const std::size_t from = at;
          while (at < end) {
            const auto b = static_cast<unsigned char>(more[at]);
            if (quoted ? (b == '"' || b == '\\' || !is_qdtext(b)) : !is_tchar(b)) break;
            ++at;
          }
          read_ += at - from;
          line_read_ += at - from;
          if (at == end) break;
        }
        const auto c = static_cast<unsigned char>(more[at++]);
        ++read_;
        ++line_read_;
        const bool in_size = line_ == Line::size_first || line_ == Line::size;
        if (in_size && is_hex(c)) {
          // As the parser reads a size: more than 64 bits is no size.
          if (size_ > UINT64_MAX / 16) {
            line_fault_ = LineFault::size;
            fail(Part::chunk_line);
            return at;
          }
          // c | 0x20 lowercases a hex letter, so 'B' and 'b' both give 11.
          size_ = size_ * 16 + static_cast<std::uint64_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        line_ = ChunkLine::step(line_, c);
        if (line_ == Line::faulty) {
          // in_size was taken before the step, so a bad byte while reading the size is a size
          // fault and any later one is an extension fault.
          line_fault_ = in_size ? LineFault::size : LineFault::extensions;
          fail(Part::chunk_line);
          return at;
        }
        if (line_ != Line::done) break;
        if (size_ == 0) {
          // The last chunk's line waits with its trailer section.
          state_ = State::trailer;
          break;
        }
        state_ = State::data;
        data_left_ = size_;
        ready_ = read_;
        break;
      }
      case State::data: {
        // Data is taken in bulk up to what the chunk still owes; data_left_ carries a chunk split
        // across reads over to the next call.
        const std::uint64_t n = std::min<std::uint64_t>(data_left_, more.size() - at);
        at += static_cast<std::size_t>(n);
        read_ += n;
        data_left_ -= n;
        ready_ = read_;
        if (data_left_ == 0) state_ = State::data_cr;
        break;
      }
      case State::data_cr:
      case State::data_lf: {
        const auto c = static_cast<unsigned char>(more[at++]);
        ++read_;
        // Each chunk's data must be followed by exactly CR then LF. After the LF the line's state,
        // length and size are reset for the next chunk line.
        if (c != (state_ == State::data_cr ? '\r' : '\n')) {
          fail(Part::data_end);
          return at;
        }
        if (state_ == State::data_cr) {
          state_ = State::data_lf;
        } else {
          state_ = State::line;
          line_ = Line::size_first;
          line_read_ = 0;
          size_ = 0;
        }
        break;
      }
      case State::trailer: {
        // The trailer has its own HeadScan and bound, but read_ still counts its bytes, so ready_
        // and the caller's offsets cover the whole body.
        const std::size_t n = trailer_.scan(more.substr(at));
        at += n;
        read_ += n;
        switch (trailer_.verdict()) {
          case HeadScan::Verdict::more: break;
          case HeadScan::Verdict::whole:
            state_ = State::done;
            verdict_ = Verdict::whole;
            ready_ = read_;
            return at;
          case HeadScan::Verdict::faulty: fail(Part::trailer); return at;
          case HeadScan::Verdict::too_long:
            verdict_ = Verdict::too_long;
            part_ = Part::trailer;
            return at;
        }
        break;
      }
      case State::done: return at;
    }
  }
  return at;
}

}  // namespace nightweave_core::agent_server::framing
