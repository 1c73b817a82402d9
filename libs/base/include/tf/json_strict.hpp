#pragma once
// The strict JSON reader: reads JSON text as a stream of values and sees what a parse into a value
// tree loses: a key given twice, the line and column of each error, how deeply arrays and objects
// nest (against a limit the caller gives), and whether a number was written as an integer or a
// float, with integers kept exact beyond 64 bits.
//
// Records are read from it by the declarative codecs (read_record_strict in tf/record.hpp); a
// hand-written reader drives it directly:
//
//   StrictReader r(text, 32);
//   if (!r.begin_object()) return err(r.take_error());
//   std::string key;
//   while (r.next_key(key) == StrictReader::Step::item) {
//     if (key == "n") { ... r.read_number(n) ... } else if (!r.skip_value()) break;
//   }
//   if (r.failed() || !r.finish()) return err(r.take_error());
//
// Every call that fails records the first error and returns false (or Step::error); after that
// every call fails. Nothing recurses: values of any depth within the limit are read with an
// explicit stack.
//
// Errors carry a path (the member keys and array indexes the reader was inside, "a.b[2]"), a
// message, and the position where reading stopped: the offending character of a syntax error,
// just past the end for an early end, the last character of what was read for a data error.
// Lines and columns count from 1; a column counts bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tf/json.hpp"
#include "tf/result.hpp"

namespace tf::json {

// Nesting allowed unless a caller says otherwise: the one limit for outside input.
inline constexpr std::size_t default_max_depth = max_nesting_depth;

enum class StrictErrorKind {
  syntax,  // not JSON, an early end, trailing content, too deep, a number out of range
  data,    // JSON that does not fit what was asked for: type, range, missing or repeated field
};

struct StrictError {
  StrictErrorKind kind = StrictErrorKind::syntax;
  std::string path;  // empty when the error is about the document or record as a whole
  std::string message;
  std::size_t line = 1;
  std::size_t column = 1;

  // "path: message at line L column C"; without "path: " when the path is empty.
  std::string text() const;
  bool operator==(const StrictError&) const = default;
};

// A number as written.
struct Number {
  enum class Form {
    unsigned_integer,  // no sign, fraction or exponent; fits 64 bits unsigned (in `u`)
    signed_integer,    // "-" without fraction or exponent; fits 64 bits signed (in `i`)
    big_integer,       // an integer outside both ranges (`f` holds the nearest double)
    floating,          // a fraction or an exponent (in `f`)
  };
  Form form = Form::unsigned_integer;
  std::string_view text;  // as written, a view into the reader's text
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  bool is_integer() const { return form != Form::floating; }
  // The value in a value tree: integers that fit keep their kind, the rest become floats.
  Value to_value() const;
  // "integer `5`", "floating point `2.0`": how error messages name a number that was found.
  std::string describe() const;
};

class StrictReader {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  enum class Step { item, end, error };

  explicit StrictReader(std::string_view text, std::size_t max_depth = default_max_depth);

  // The kind of the next value (whitespace skipped, nothing consumed). An early end or a character
  // that starts no value is a syntax error.
  Result<Kind, Unit> peek();

  // Each reads one whole value of its kind. Called on a value of another kind they fail with a
  // syntax error; callers peek first.
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);
  // Any value into a value tree (a key given twice in one of its objects keeps its last value).
  bool read_value(Value& out);
  bool skip_value();

  // Consumes "{". Then next_key gives each member's key (its ":" consumed; the caller reads or
  // skips the value before asking again) and Step::end once "}" is consumed.
  bool begin_object();
  Step next_key(std::string& key);

  // Consumes "[". Then next_element gives Step::item before each element and Step::end once "]"
  // is consumed.
  bool begin_array();
  Step next_element();
  // For an array of fixed length whose last element has been read: "]" must follow; a further
  // element is "trailing characters", a comma before "]" is "trailing comma".
  bool end_fixed_array();

  // After the top-level value: only whitespace may follow ("trailing characters").
  bool finish();

  // Records a data error at the last character read. `fail_data` names the member or element
  // being read in the path; `fail_member` leaves out the innermost one (for an error about the
  // object or array that holds it, such as a repeated key).
  bool fail_data(std::string message);
  bool fail_member(std::string message);

  bool failed() const { return failed_; }
  const StrictError& error() const { return error_; }
  StrictError take_error() { return std::move(error_); }

  std::size_t depth() const { return frames_.size(); }
  std::size_t offset() const { return pos_; }

 private:
  struct Frame {
    bool object = false;
    bool in_value = false;  // a key or an element has been read and its value is not yet done
    bool started = false;   // at least one member or element has been read
    std::size_t index = 0;
    std::string key;
  };

  bool fail_syntax_at(std::size_t offset, std::string_view message);
  bool fail_eof(std::string_view message) { return fail_syntax_at(text_.size(), message); }
  bool fail(StrictErrorKind kind, std::size_t offset, std::string message, bool include_innermost);
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  bool open(bool object);
  bool after_comma(char close);
  bool expect_literal(std::string_view word);
  bool scan_string(std::string* out);
  bool walk_value(Value* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::vector<Frame> frames_;
  bool failed_ = false;
  StrictError error_;
};

// A whole document as a value tree: the strict reader's syntax, depth limit and positions.
Result<Value, StrictError> parse_strict(std::string_view text, std::size_t max_depth = default_max_depth);

}  // namespace tf::json
