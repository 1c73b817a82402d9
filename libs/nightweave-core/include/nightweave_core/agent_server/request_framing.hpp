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
// - A head, and the trailer section after a chunked body's last chunk, are judged a byte at a time
//   as they arrive (HeadScan), and so is a chunked body (ChunkedBodyScan): each within its bound,
//   each telling which of its bytes a parser can be handed whole, so that a parser never waits on
//   bytes it would have to read again.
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

// A chunk line's grammar (above) as a state machine, a byte a step.
struct ChunkLine {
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
};

// The longest chunk line the agent reads: its size, extensions and CRLF. A longer one is refused.
inline constexpr std::size_t kChunkLineBound = 4096;

// A head, or a trailer section, read as it arrives. A head is a request line, `method SP
// request-target SP HTTP-version CRLF`, where the method is a token, the target visible ASCII
// (no control character, space or byte over 0x7e) and the version HTTP/1.0 or HTTP/1.1; then, as a
// trailer section from its start, field lines `name ":" value CRLF`, where the name is a token and
// the value holds no control character but HTAB (obs-text allowed), no line beginning with
// whitespace (obs-fold, or whitespace before the first field), and an empty line.
// Each byte is judged as it comes: the verdict falls at the first byte that no valid section can
// hold, or at the first byte past the bound (the byte is then not read), so it depends on the
// bytes alone, never on how they were cut.
class HeadScan {
 public:
  enum class Kind { head, trailer };
  enum class Verdict {
    more,      // valid so far
    whole,     // a valid section, its empty line included
    faulty,    // no bytes that could follow make it valid
    too_long,  // `bound` bytes read and the section has not ended
  };
  enum class Fault { none, method, target, version, field_name, field_value, line_ending, folded };

  HeadScan(Kind kind, std::size_t bound);
  // Reads on through `more`, the bytes that follow those of the calls before, up to a verdict;
  // returns the bytes read.
  std::size_t scan(std::string_view more);
  Verdict verdict() const { return verdict_; }
  Fault fault() const { return fault_; }
  // Bytes read so far, and of them those a parser can be handed: through the request line once its
  // CRLF has come, through a field line once the first byte of the next line has come (a parser
  // looks one byte past a field line for a folded line), and all of a whole section.
  std::size_t read() const { return read_; }
  std::size_t ready() const { return ready_; }

 private:
  enum class State : std::uint8_t {
    method_first,
    method,
    target_first,
    target,
    version,
    version_digit,
    version_cr,
    request_lf,
    line_start,
    name,
    value,
    value_lf,
    end_lf,
    done,
  };
  void step(unsigned char c);
  void fail(Fault fault);

  std::size_t bound_;
  State state_;
  std::uint8_t version_at_ = 0;  // of "HTTP/1."
  bool after_field_ = false;     // the line before the current one was a field line
  std::size_t read_ = 0;
  std::size_t ready_ = 0;
  Verdict verdict_ = Verdict::more;
  Fault fault_ = Fault::none;
};

// A chunked body read as it arrives: chunk lines (ChunkLine's grammar, at most `line_bound`
// bytes each), each chunk's data and the CRLF after it, then after the last chunk's line a trailer
// section (HeadScan, at most `trailer_bound` bytes). As HeadScan, each byte is judged as it comes.
// What a parser can be handed: a chunk line with the CRLF of the data before it once the line's
// own CRLF has come, and the data as it comes; the last chunk's line and the trailer section only
// once that section has ended. So a parser is never left waiting in the middle of a line.
class ChunkedBodyScan {
 public:
  enum class Verdict {
    more,
    whole,
    faulty,
    too_long,  // a chunk line or the trailer section past its bound
  };
  // Where the verdict fell.
  enum class Part { chunk_line, data_end, trailer };
  // What a faulty chunk line held: a size that is not hex digits (or too big for 64 bits), or
  // extensions that are not well formed.
  enum class LineFault { none, size, extensions };

  ChunkedBodyScan(std::size_t line_bound, std::size_t trailer_bound);
  // Reads on through `more`, as HeadScan does.
  std::size_t scan(std::string_view more);
  Verdict verdict() const { return verdict_; }
  Part part() const { return part_; }
  LineFault line_fault() const { return line_fault_; }
  HeadScan::Fault trailer_fault() const { return trailer_.fault(); }
  std::uint64_t read() const { return read_; }
  std::uint64_t ready() const { return ready_; }

 private:
  enum class State : std::uint8_t { line, data, data_cr, data_lf, trailer, done };
  void fail(Part part);

  std::size_t line_bound_;
  State state_ = State::line;
  ChunkLine::State line_ = ChunkLine::State::size_first;
  std::size_t line_read_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t data_left_ = 0;
  HeadScan trailer_;
  std::uint64_t read_ = 0;
  std::uint64_t ready_ = 0;
  Verdict verdict_ = Verdict::more;
  Part part_ = Part::chunk_line;
  LineFault line_fault_ = LineFault::none;
};

}  // namespace nightweave_core::agent_server::framing
