/*
 * Reads JSON text under strict rules through a cursor that callers drive step by step: `peek`
 * classifies the next value, the `read_*` calls consume scalars, and `begin_object`/`next_key` and
 * `begin_array`/`next_element` walk containers. A stack of frames records each open container,
 * whether it is an object, its current key or index, and whether a member value is being read.
 * `fail` keeps only the first error, with its kind, message, dotted path from the frames, and line
 * and column. `walk_value` reads or skips a whole value on top of these calls without recursion.
 * `parse_strict` reads one value and then requires the text to end.
 */
#include "tf/json_strict.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tf/text.hpp"

namespace tf::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex character, which `hex4` reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes; callers pass at most 0x10FFFF, the largest a
// surrogate pair can make. Example: 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number whose double conversion was out of range is too large (rather than too close
// to zero): the decimal exponent of its first significant digit decides.
bool overflows(std::string_view text) {
  // `lead` ends as the decimal exponent of the first nonzero digit: "123" gives 2, "0.001" gives
  // -3. Adding the written exponent places the value; a positive sum means at least 10, so a range
  // error was an overflow and not an underflow. Example: "1e400" gives 0+400 and overflows,
  // "0.01e-400" gives -2-400 and does not.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long lead = 0;
  bool found = false;
  std::size_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    if (!found && text[i] != '0') found = true;
    if (found) ++int_digits;
    ++i;
  }
  if (found) {
    lead = static_cast<long long>(int_digits) - 1;
  } else if (i < text.size() && text[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < text.size() && text[i] == '0') {
      ++zeros;
      ++i;
    }
    lead = -(zeros + 1);
  }
  while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) ++i;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    while (i < text.size() && is_digit(text[i])) {
      // Stops accumulating once large, which keeps `exponent` from overflowing on very long
      // exponents; the sign test at the end still comes out the same.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

}  // namespace

// ---- errors and numbers ---------------------------------------------------------------------------

std::string StrictError::text() const {
  // The path is empty when the error lies outside every container value.
  if (path.empty()) return fmt::format("{} at line {} column {}", message, line, column);
  return fmt::format("{}: {} at line {} column {}", path, message, line, column);
}

// Only the two exact integer forms keep their integers; a big integer falls through to the double
// `f`, so its exactness is lost here (`text` still holds it).
Value Number::to_value() const {
  switch (form) {
    case Form::unsigned_integer: return u;
    case Form::signed_integer: return i;
    case Form::big_integer:
    case Form::floating: break;
  }
  return f;
}

std::string Number::describe() const {
  switch (form) {
    case Form::unsigned_integer: return fmt::format("integer `{}`", u);
    case Form::signed_integer: return fmt::format("integer `{}`", i);
    case Form::big_integer: return fmt::format("integer `{}`", text);
    case Form::floating: break;
  }
  return fmt::format("floating point `{}`", format_plain_f64(f));
}

// ---- reader ------------------------------------------------------------------------------------

StrictReader::StrictReader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

// Returns false so callers can write `return fail(...)`. The path is built outermost first and
// stops at the first frame not inside a member value. Example: an error inside key "a" and then
// element 2 gives "a[2]". Without `include_innermost` the last frame is left out.
bool StrictReader::fail(StrictErrorKind kind, std::size_t offset, std::string message, bool include_innermost) {
  if (failed_) return false;
  failed_ = true;
  error_.kind = kind;
  error_.message = std::move(message);

  std::string path;
  for (std::size_t f = 0; f < frames_.size(); ++f) {
    const Frame& frame = frames_[f];
    if (!frame.in_value) break;
    if (!include_innermost && f + 1 == frames_.size()) break;
    if (frame.object) {
      if (!path.empty()) path += '.';
      path += frame.key;
    } else {
      path += fmt::format("[{}]", frame.index);
    }
  }
  error_.path = std::move(path);

  // The line count scans bytes, so the column counts bytes and a multi-byte character adds more
  // than one.
  offset = std::min(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.line = line;
  error_.column = offset - line_start + 1;
  return false;
}

bool StrictReader::fail_syntax_at(std::size_t offset, std::string_view message) {
  return fail(StrictErrorKind::syntax, offset, std::string(message), true);
}

bool StrictReader::fail_data(std::string message) {
  // Points at the last consumed character, the end of the value just read, rather than at what
  // follows it.
  return fail(StrictErrorKind::data, pos_ == 0 ? 0 : pos_ - 1, std::move(message), true);
}

bool StrictReader::fail_member(std::string message) {
  // Like `fail_data`, but the path stops at the enclosing container, so the error belongs to the
  // container rather than to the current member.
  return fail(StrictErrorKind::data, pos_ == 0 ? 0 : pos_ - 1, std::move(message), false);
}

void StrictReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Classifies by the first character only and consumes nothing. A 't' or 'f' counts as boolean
// before the word is checked, so a misspelling is caught later by `expect_literal`.
Result<StrictReader::Kind, Unit> StrictReader::peek() {
  if (failed_) return err(Unit{});
  skip_whitespace();
  if (at_end()) {
    fail_eof("EOF while parsing a value");
    return err(Unit{});
  }
  switch (text_[pos_]) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Kind::number;
  }
  fail_syntax_at(pos_, "expected value");
  return err(Unit{});
}

bool StrictReader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (text_[pos_] != c) return fail_syntax_at(pos_, "expected ident");
    ++pos_;
  }
  return true;
}

bool StrictReader::read_null() {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::null) return fail_syntax_at(pos_, "expected null");
  return expect_literal("null");
}

bool StrictReader::read_bool(bool& out) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::boolean) return fail_syntax_at(pos_, "expected a boolean");
  // `out` is set before the word is checked, so it changes even when this returns false.
  out = text_[pos_] == 't';
  return expect_literal(out ? "true" : "false");
}

// Follows the JSON number grammar: an optional minus sign, then an integer part with no leading
// zero, then an optional fraction and exponent that each need at least one digit. A number with a
// fraction or exponent is `floating`; one without becomes an exact integer form when it fits.
bool StrictReader::read_number(Number& out) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::number) return fail_syntax_at(pos_, "expected a number");

  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digits = [&]() {
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_syntax_at(pos_, "invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    return true;
  };
  // A leading zero must stand alone, so "01" and "-01" are rejected at the second digit.
  if (!at_end() && text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return fail_syntax_at(pos_, "invalid number");
  } else if (!digits()) {
    return false;
  }
  const std::size_t int_end = pos_;
  bool floating = false;
  if (!at_end() && text_[pos_] == '.') {
    floating = true;
    ++pos_;
    if (!digits()) return false;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    floating = true;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }

  out = Number{};
  out.text = text_.substr(start, pos_ - start);
  if (!floating) {
    std::uint64_t magnitude = 0;
    // The magnitude is parsed without its sign; a value over the 64-bit unsigned range fails the
    // check below and becomes `big_integer`.
    const char* first = text_.data() + (negative ? start + 1 : start);
    const char* last = text_.data() + int_end;
    auto [ptr, ec] = std::from_chars(first, last, magnitude);
    if (ec == std::errc() && ptr == last) {
      // 2^63 is the magnitude of the smallest int64, which cannot be negated as a positive int64,
      // so that case is set directly. "-9223372036854775809" exceeds it and becomes `big_integer`.
      constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
      if (!negative) {
        out.form = Number::Form::unsigned_integer;
        out.u = magnitude;
        out.f = static_cast<double>(magnitude);
        return true;
      }
      if (magnitude <= min_magnitude) {
        out.form = Number::Form::signed_integer;
        out.i = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
        out.f = static_cast<double>(out.i);
        return true;
      }
    }
    out.form = Number::Form::big_integer;
  } else {
    out.form = Number::Form::floating;
  }

  // Big integers and floating numbers take their double from the whole text, sign included.
  double value = 0;
  auto [ptr, ec] = std::from_chars(out.text.data(), out.text.data() + out.text.size(), value);
  // Overflow is an error; underflow keeps the sign as a zero, so "-1e-400" reads as -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(out.text)) return fail_syntax_at(start, "number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != out.text.data() + out.text.size()) {
    return fail_syntax_at(start, "invalid number");
  }
  out.f = value;
  return true;
}

bool StrictReader::read_string(std::string& out) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::string) return fail_syntax_at(pos_, "expected a string");
  out.clear();
  return scan_string(&out);
}

// Reads the string literal at pos_ (the opening quote); appends its text to *out when given.
bool StrictReader::scan_string(std::string* out) {
  ++pos_;
  for (;;) {
    const std::size_t run_start = pos_;
    while (!at_end()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out != nullptr) out->append(text_.substr(run_start, pos_ - run_start));
    if (at_end()) return fail_eof("EOF while parsing a string");

    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail_syntax_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // A non-ASCII byte must begin a valid UTF-8 character, which is copied through unchanged.
      const Utf8Char ch = utf8_char_at(text_, pos_);
      if (!ch.valid) return fail_syntax_at(pos_, "invalid UTF-8 in string");
      if (out != nullptr) out->append(text_.substr(pos_, ch.length));
      pos_ += ch.length;
      continue;
    }

    // An escape.
    ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a string");
    char decoded = 0;
    switch (text_[pos_]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': break;
      default: return fail_syntax_at(pos_, "invalid escape");
    }
    if (text_[pos_] != 'u') {
      ++pos_;
      if (out != nullptr) out->push_back(decoded);
      continue;
    }
    auto hex4 = [&](std::uint32_t& unit) {
      unit = 0;
      for (int k = 0; k < 4; ++k) {
        if (at_end()) return fail_eof("EOF while parsing a string");
        const int h = hex_value(text_[pos_]);
        if (h < 0) return fail_syntax_at(pos_, "invalid escape");
        unit = unit * 16 + static_cast<std::uint32_t>(h);
        ++pos_;
      }
      return true;
    };
    // Errors about surrogates point at the backslash of the escape.
    const std::size_t escape_start = pos_ - 1;
    ++pos_;
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    std::uint32_t code_point = unit;
    // A low surrogate may only follow a high one.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_syntax_at(escape_start, "lone surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail_syntax_at(escape_start, "lone surrogate in hex escape");
      const std::size_t low_start = pos_;
      pos_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_syntax_at(low_start, "lone surrogate in hex escape");
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, code_point);
  }
}

// Depth is checked before the bracket is consumed, so the error points at it. With `max_depth` 2,
// a third nested container fails.
bool StrictReader::open(bool object) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != (object ? Kind::object : Kind::array)) {
    return fail_syntax_at(pos_, object ? "expected an object" : "expected an array");
  }
  if (frames_.size() >= max_depth_) return fail_syntax_at(pos_, "recursion limit exceeded");
  ++pos_;
  Frame frame;
  frame.object = object;
  frames_.push_back(std::move(frame));
  return true;
}

bool StrictReader::begin_object() { return open(true); }
bool StrictReader::begin_array() { return open(false); }

// Consumes a comma between members or elements: another one must follow, not the closing bracket.
bool StrictReader::after_comma(char close) {
  ++pos_;
  skip_whitespace();
  if (at_end()) return fail_eof("EOF while parsing a value");
  if (text_[pos_] == close) return fail_syntax_at(pos_, "trailing comma");
  return true;
}

// Call this after `begin_object` and after each member value. It returns `item` with the key when
// the member's value is next, `end` after consuming '}' and popping the frame, or `error`.
// `in_value` is cleared first so that errors between members leave this key out of the path.
StrictReader::Step StrictReader::next_key(std::string& key) {
  if (failed_ || frames_.empty() || !frames_.back().object) {
    if (!failed_) fail_syntax_at(pos_, "not inside an object");
    return Step::error;
  }
  Frame& frame = frames_.back();
  frame.in_value = false;
  skip_whitespace();
  if (at_end()) {
    fail_eof("EOF while parsing an object");
    return Step::error;
  }
  // The first call accepts '}' or a key without a comma; later calls need a comma or '}'.
  if (frame.started) {
    if (text_[pos_] == '}') {
      ++pos_;
      frames_.pop_back();
      return Step::end;
    }
    if (text_[pos_] != ',') {
      fail_syntax_at(pos_, "expected `,` or `}`");
      return Step::error;
    }
    if (!after_comma('}')) return Step::error;
  } else if (text_[pos_] == '}') {
    ++pos_;
    frames_.pop_back();
    return Step::end;
  }
  if (text_[pos_] != '"') {
    fail_syntax_at(pos_, "key must be a string");
    return Step::error;
  }
  key.clear();
  if (!scan_string(&key)) return Step::error;
  skip_whitespace();
  if (at_end()) {
    fail_eof("EOF while parsing an object");
    return Step::error;
  }
  if (text_[pos_] != ':') {
    fail_syntax_at(pos_, "expected `:`");
    return Step::error;
  }
  ++pos_;
  frame.started = true;
  frame.in_value = true;
  // A copy is kept in the frame so that error paths can name the member.
  frame.key = key;
  return Step::item;
}

// Same protocol for arrays. `index` grows only after a comma, so the first element is index 0, and
// ']' is accepted at any point where no comma is pending.
StrictReader::Step StrictReader::next_element() {
  if (failed_ || frames_.empty() || frames_.back().object) {
    if (!failed_) fail_syntax_at(pos_, "not inside an array");
    return Step::error;
  }
  Frame& frame = frames_.back();
  frame.in_value = false;
  skip_whitespace();
  if (at_end()) {
    fail_eof("EOF while parsing a list");
    return Step::error;
  }
  if (text_[pos_] == ']') {
    ++pos_;
    frames_.pop_back();
    return Step::end;
  }
  if (frame.started) {
    if (text_[pos_] != ',') {
      fail_syntax_at(pos_, "expected `,` or `]`");
      return Step::error;
    }
    if (!after_comma(']')) return Step::error;
    ++frame.index;
  }
  frame.started = true;
  frame.in_value = true;
  return Step::item;
}

// Closes an array whose expected elements were all read. Any further element is "trailing
// characters", except that a comma directly before ']' is reported as a trailing comma.
bool StrictReader::end_fixed_array() {
  if (failed_) return false;
  if (frames_.empty() || frames_.back().object) return fail_syntax_at(pos_, "not inside an array");
  frames_.back().in_value = false;
  skip_whitespace();
  if (at_end()) return fail_eof("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    frames_.pop_back();
    return true;
  }
  if (text_[pos_] == ',') {
    ++pos_;
    skip_whitespace();
    if (!at_end() && text_[pos_] == ']') return fail_syntax_at(pos_, "trailing comma");
  }
  return fail_syntax_at(pos_, "trailing characters");
}

// Only whitespace may follow the top-level value.
bool StrictReader::finish() {
  if (failed_) return false;
  skip_whitespace();
  if (!at_end()) return fail_syntax_at(pos_, "trailing characters");
  return true;
}

// Reads (out given) or skips one whole value with an explicit stack: the only bound on nesting is
// the reader's depth limit.
bool StrictReader::walk_value(Value* out) {
  // Frames at or below `base` belong to the caller; the value is complete when the stack falls
  // back to that size.
  const std::size_t base = frames_.size();
  // Holds the built containers, one for each frame above `base`, when building; it stays empty
  // when skipping.
  std::vector<Value*> containers;  // parallel to frames_ above base, when building
  Value* slot = out;
  std::string key;
  for (;;) {
    auto kind = peek();
    if (!kind) return false;
    switch (*kind) {
      case Kind::null:
        if (!expect_literal("null")) return false;
        if (slot != nullptr) *slot = nullptr;
        break;
      case Kind::boolean: {
        bool b = false;
        if (!read_bool(b)) return false;
        if (slot != nullptr) *slot = b;
        break;
      }
      case Kind::number: {
        Number n;
        if (!read_number(n)) return false;
        if (slot != nullptr) *slot = n.to_value();
        break;
      }
      case Kind::string:
        if (slot != nullptr) {
          std::string s;
          if (!scan_string(&s)) return false;
          *slot = std::move(s);
        } else if (!scan_string(nullptr)) {
          return false;
        }
        break;
      case Kind::object:
      case Kind::array:
        if (!open(*kind == Kind::object)) return false;
        if (slot != nullptr) {
          *slot = *kind == Kind::object ? Value::object() : Value::array();
          containers.push_back(slot);
        }
        break;
    }

    // Find where the next value goes, closing every container that ends here.
    slot = nullptr;
    for (;;) {
      // Closing the last container of this value, or reading a scalar with no container open, ends
      // the walk.
      if (frames_.size() == base) return true;
      Value* container = out != nullptr ? containers.back() : nullptr;
      const Step step = frames_.back().object ? next_key(key) : next_element();
      if (step == Step::error) return false;
      if (step == Step::end) {
        // Popping here keeps `containers` in step with the frame that `next_key` or `next_element`
        // just closed.
        if (out != nullptr) containers.pop_back();
        continue;
      }
      if (container != nullptr) {
        if (container->is_object()) {
          // Placed whole before its value is read; a repeated key starts over, what it held
          // taken apart rather than left to the library's destructor.
          slot = &place(*container, key);
        } else {
          slot = &place_back(*container);
        }
      }
      break;
    }
  }
}

bool StrictReader::read_value(Value& out) {
  // `out` is taken apart first because `walk_value` assigns into it.
  take_apart(out);  // what it held is replaced without the library's destructor
  return walk_value(&out);
}
bool StrictReader::skip_value() { return walk_value(nullptr); }

Result<Value, StrictError> parse_strict(std::string_view text, std::size_t max_depth) {
  StrictReader reader(text, max_depth);
  // Held until both the value and the end of text have been read, so only a complete tree is
  // returned.
  Held out;  // a tree left half-built by a shortage of memory is taken apart, never destroyed whole
  if (!reader.read_value(*out) || !reader.finish()) return err(reader.take_error());
  return out.take();
}

}  // namespace tf::json
