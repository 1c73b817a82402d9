// The framing checks the agent server makes beside its HTTP parser (request_framing.hpp).

#include <arpa/inet.h>

#include <array>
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

bool is_tchar(unsigned char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// qdtext: HTAB, SP, and every visible character but DQUOTE and backslash, obs-text included.
bool is_qdtext(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != '"' && c != '\\' && c != 0x7f); }
// What may follow a backslash in a quoted string: HTAB, SP, VCHAR, obs-text.
bool is_quoted_pair_char(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }

bool is_unreserved(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(unsigned char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }

// A text read from the front, as the list grammar goes.
class Cursor {
 public:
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
  std::array<char, 64> text{};
  if (inside.size() >= text.size()) return false;
  std::memcpy(text.data(), inside.data(), inside.size());
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.data(), &address) == 1;
}

}  // namespace

void TransferCodingsReader::line(std::string_view value) {
  if (faulty_) return;
  // #transfer-coding: [ element ] *( OWS "," OWS [ element ] ), an element being
  // token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) ).
  Cursor in(value);
  for (;;) {
    in.skip_ws();
    if (in.at_end()) return;
    if (in.take(',')) continue;
    const std::string_view coding = in.token();
    if (coding.empty()) {
      faulty_ = true;
      return;
    }
    if (boost::beast::iequals({coding.data(), coding.size()}, "chunked")) {
      ++chunked_;
      last_chunked_ = true;
    } else {
      other_ = true;
      last_chunked_ = false;
    }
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
    if (!in.take(',')) {
      faulty_ = true;
      return;
    }
  }
}

TransferCodings TransferCodingsReader::result() const {
  if (faulty_ || chunked_ != 1 || !last_chunked_) return TransferCodings::faulty;
  return other_ ? TransferCodings::not_applied : TransferCodings::chunked;
}

bool host_valid(std::string_view value) {
  // uri-host [":" port]: no user information, and the host a bracketed literal or a reg-name.
  const auto authority = tf::split_authority(value);
  if (!authority || value.find('@') != std::string_view::npos) return false;
  const std::string_view host = authority->host;
  if (!host.empty() && host[0] == '[') {
    if (!ip_literal_valid(host.substr(1, host.size() - 2))) return false;
  } else {
    // reg-name: *( unreserved / pct-encoded / sub-delims ), an IPv4 address among them.
    for (std::size_t at = 0; at < host.size(); ++at) {
      const auto c = static_cast<unsigned char>(host[at]);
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
  for (const char c : authority->port.value_or(std::string_view{})) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

ChunkLineScan::State ChunkLineScan::step(State state, unsigned char c) {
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

ChunkLineScan::Verdict ChunkLineScan::scan(std::string_view bytes) {
  for (; read_ < bytes.size() && state_ != State::done && state_ != State::faulty; ++read_) {
    const auto c = static_cast<unsigned char>(bytes[read_]);
    if ((state_ == State::size_first || state_ == State::size) && is_hex(c) && c != '0') last_ = false;
    state_ = step(state_, c);
  }
  if (state_ == State::faulty) return Verdict::faulty;
  if (state_ != State::done) return Verdict::more;
  length_ = read_;
  return Verdict::whole;
}

bool chunk_extensions_valid(std::string_view extensions) {
  // Read as the rest of a line after its size, which must then be able to end.
  ChunkLineScan::State state = ChunkLineScan::State::size;
  for (const char c : extensions) {
    const auto byte = static_cast<unsigned char>(c);
    // No more size digits: the parser has taken them all.
    if (state == ChunkLineScan::State::size && is_hex(byte)) return false;
    state = ChunkLineScan::step(state, byte);
    if (state == ChunkLineScan::State::faulty || state == ChunkLineScan::State::cr) return false;
  }
  return ChunkLineScan::step(state, '\r') == ChunkLineScan::State::cr;
}

LineEndings check_line_endings(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return {true, i};
    if (bytes[i] == '\r') {
      if (i + 1 == bytes.size()) return {false, i};
      if (bytes[i + 1] != '\n') return {true, i};
    }
  }
  return {false, bytes.size()};
}

void ChunkedBodyWatch::chunk_announced(std::uint64_t size, std::uint64_t stored) {
  data_end_ = stored + size;
  announced_ = true;
  line_ = ChunkLineScan();
  trailer_checked_ = 0;
}

bool ChunkedBodyWatch::pending_ok(std::string_view pending, std::uint64_t stored) {
  // Within a chunk's data there is no line to check.
  if (stored != data_end_) return true;
  std::string_view line = pending;
  if (announced_) {
    // The CRLF that ends the data before this line.
    if ((!line.empty() && line[0] != '\r') || (line.size() > 1 && line[1] != '\n')) return false;
    if (line.size() < 2) return true;
    line.remove_prefix(2);
  }
  const auto verdict = line_.scan(line);
  if (verdict == ChunkLineScan::Verdict::faulty) return false;
  if (verdict == ChunkLineScan::Verdict::more || !line_.last()) return true;
  // After the last chunk's line, its trailer section up to the empty line.
  const auto endings = check_line_endings(line.substr(line_.length()), trailer_checked_);
  trailer_checked_ = endings.checked;
  return !endings.faulty;
}

}  // namespace nightweave_core::agent_server::framing
