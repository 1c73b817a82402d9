#pragma once
// The agent server's own reading of a request's framing, beside its HTTP parser: the parser takes
// the first thing it can make of a Transfer-Encoding list and of a chunk line, and waits for more
// bytes where a line can no longer become valid, so these say what the parser does not.
//
// - The Transfer-Encoding lines are read whole, as lists of transfer codings (token, then
//   `;name=value` parameters whose value is a token or a quoted string; empty elements allowed):
//   anything else is faulty, and so is a list whose one `chunked` is not last; a well-formed list
//   that ends in `chunked` with another coding before it asks for a coding the agent does not apply.
// - A chunk line is `size [ext] CRLF`: hex digits, then `BWS ; BWS name [BWS = BWS value]` where the
//   name is a token and the value a token or a quoted string holding no control character but HTAB.
// - The lines of a head and of a trailer section end in CRLF, never in a bare LF or CR.
// - A Host value is uri-host [":" port]: a bracketed IPv6 or IPvFuture literal, or a reg-name
//   (IPv4 included), which may be empty.
// Each is pure and reads at most the bytes given.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nightweave_core::agent_server::framing {

enum class TransferCodings {
  chunked,      // a well-formed list whose one `chunked` is last: the body is read as chunks
  not_applied,  // a well-formed list ending in `chunked` with another coding before it (501)
  faulty,       // not a list of transfer codings, or `chunked` absent, repeated or not last (400)
};

// The Transfer-Encoding field lines of one request, read in order as one list.
class TransferCodingsReader {
 public:
  void line(std::string_view value);
  TransferCodings result() const;

 private:
  bool faulty_ = false;
  std::size_t chunked_ = 0;
  bool last_chunked_ = false;
  bool other_ = false;
};

bool host_valid(std::string_view value);

// What follows a chunk line's size up to its CRLF, as the parser hands it over.
bool chunk_extensions_valid(std::string_view extensions);

// A chunk line read as it arrives: each call is given the line's bytes from its first, those of
// the calls before included and unchanged, and reads on from where the last call stopped.
class ChunkLineScan {
 public:
  enum class Verdict {
    more,    // valid so far: its CRLF has not come
    whole,   // a valid line, CRLF included
    faulty,  // no bytes that could follow make it a valid line
  };
  Verdict scan(std::string_view bytes);
  // Of a whole line: its length with the CRLF, and whether it is the last chunk's (size 0).
  std::size_t length() const { return length_; }
  bool last() const { return last_; }

  // Where the state machine stands (public for the extension check, which starts after the size).
  enum class State : std::uint8_t {
    size_first,
    size,
    bws_before_semi,
    bws_before_name,
    name,
    bws_after_name,
    bws_before_value,
    token_value,
    quoted,
    quoted_pair,
    after_quoted,
    cr,
    done,
    faulty,
  };
  static State step(State state, unsigned char c);

 private:
  State state_ = State::size_first;
  std::size_t read_ = 0;
  std::size_t length_ = 0;
  bool last_ = true;  // every size digit so far a zero
};

// The line endings of a head or a trailer section as it arrives: from `from` on (the bytes before
// it checked already), a LF must follow a CR and a CR be followed by a LF. `checked` is where the
// next call can begin: a CR at the end waits for the byte after it.
struct LineEndings {
  bool faulty = false;
  std::size_t checked = 0;
};
LineEndings check_line_endings(std::string_view bytes, std::size_t from);

// Follows a chunked body while the parser reads it, to tell where the parser waits at a chunk line
// (or at the trailer section after the last) and whether the bytes it waits with can still become
// valid. `stored` is always the count of body bytes the parser has handed over.
class ChunkedBodyWatch {
 public:
  // The parser took a chunk line that announced `size` bytes of data, with `stored` before them.
  void chunk_announced(std::uint64_t size, std::uint64_t stored);
  // The parser waits for more with `pending` the bytes it has not taken: false when those bytes
  // can never become a valid chunk line (after the CRLF that ends the data before it), or after the
  // last chunk's line a trailer section whose lines end in CRLF.
  bool pending_ok(std::string_view pending, std::uint64_t stored);

 private:
  std::uint64_t data_end_ = 0;
  bool announced_ = false;
  ChunkLineScan line_;
  std::size_t trailer_checked_ = 0;
};

}  // namespace nightweave_core::agent_server::framing
