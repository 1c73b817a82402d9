#pragma once
// The JSON layer shared by every record.
//
// Values are nlohmann::json: objects keep their keys in ascending byte order, and numbers keep
// their kind (unsigned, signed, float). Text is written by our own writers, never by dump(): the
// number forms are exact (shortest round-trip digits, ".0" on whole floats, the exponent only
// below 1e-5 or from 1e16 up) and writing never fails.

#include <concepts>
#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "tf/result.hpp"

namespace tf::json {

using Value = nlohmann::json;

// ---- taking values apart ----------------------------------------------------------------------

// The library's own destructor of a non-empty array or object asks for memory (a stack it takes
// the value apart on), and fails inside a noexcept destructor when there is none: the process
// ends. take_apart empties a value bottom-up instead (the elements of each container, last first,
// each once nothing is left inside it) without asking for memory and without recursing; what is
// left, a scalar or an empty array or object, is destroyed by freeing alone. A value that may be
// destroyed while memory is short (on a job's thread) is taken apart first, by its record's
// destructor or by Held.
void take_apart(Value& v) noexcept;

// `target` becomes a copy of `source`, as `target = source` makes it: the copy is made apart, in a
// Held, member by member and element by element and without recursing (the library's own copy
// destroys a half-made copy when memory runs out), then what `target` held is taken apart and the
// copy moved in. The source may lie anywhere: inside the target, or holding it. A copy cut short
// leaves `target` as it was.
void copy_into(Value& target, const Value& source);

// Owns a value and takes it apart when it goes: a value built or parsed in a Held is never left
// half-built to the library's destructor, whatever is thrown while it is made. Its copy is made
// into the new Held by copy_into.
class Held {
 public:
  Held() = default;
  Held(Value v) noexcept : value_(std::move(v)) {}  // NOLINT: implicit, as a value is held
  Held(Held&& other) noexcept = default;
  // Delegated, so the new Held is whole (and takes its value apart) while the copy is made.
  Held(const Held& other) : Held() { copy_into(value_, other.value_); }
  Held& operator=(Held other) noexcept {
    take_apart(value_);
    value_ = std::move(other.value_);
    return *this;
  }
  ~Held() {
    if (value_.is_structured()) take_apart(value_);  // nothing to take apart in a scalar, or once taken
  }

  Value& operator*() & { return value_; }
  const Value& operator*() const& { return value_; }
  Value* operator->() { return &value_; }
  const Value* operator->() const { return &value_; }
  // The value, moved out; the Held is left null.
  Value take() noexcept { return std::move(value_); }

 private:
  Value value_;
};

// A copy of `source` made in a Held (copy_into).
Value copy(const Value& source);

// ---- putting values in while memory may be short -------------------------------------------------

// In `object["key"] = value` the value is made (or taken out of its Held) before the member's node
// is allocated; when the node cannot be had, the library destroys the value, and a non-empty array
// or object asks for memory to be destroyed: the process ends. put and append make the value
// first (an array or object in a Held, a string as a std::string), then place the member (or
// element) and move the value in:
//
//   tf::json::Held body = tf::json::Value::object();
//   tf::json::put(*body, "models", snapshot.models);        // an array made element by element
//   tf::json::put(*body, "detail", inner.take());           // held, moved in once the member is placed
//   tf::json::put(*body, "options", receipt.applied_options);  // copied (copy_into), then moved in
//
// The value may be a Value or a Held (an rvalue is moved in; an lvalue is copied as copy_into
// copies), a boolean, a number, nullptr, a string (anything that converts to std::string_view), or a
// range of these (made an array element by element). As the value is made before anything changes,
// it may lie anywhere, in `object` or `array` too: the result is the library's `object[key] = value`
// or `array.push_back(value)`. An object or array that is null is made whole, empty, before anything
// goes into it (a null made an object by the library's operator[] with no memory for the object
// would be left half-made), and a member already there is taken apart before the new value is moved
// in. When memory runs out on the way a std::bad_alloc goes out and nothing is left to the
// library's destructor: `object` or `array` is as it was, but for a null one that may be left empty
// and a string's member or element that may be left null; an rvalue may be gone.

// The member `key` of `object`, null (placed when absent; taken apart and made null when there).
Value& place(Value& object, std::string_view key);
// A new null element at the end of `array`.
Value& place_back(Value& array);

namespace detail {

template <class>
inline constexpr bool unsupported_json_value = false;

template <class T>
concept JsonHeldOrValue = std::same_as<std::remove_cvref_t<T>, Value> || std::same_as<std::remove_cvref_t<T>, Held>;

// A Value or Held that may be moved from (not an lvalue, not const): it is held, then moved in.
template <class T>
concept MovableJson =
    JsonHeldOrValue<T> && !std::is_lvalue_reference_v<T> && !std::is_const_v<std::remove_reference_t<T>>;

// Makes in `fresh`, a null value apart from `source`, a copy of it, as copy_into makes it.
void copy_fresh(Value& fresh, const Value& source);

// Makes `value` in `slot`, a null value apart from it.
template <class T>
void make_in(Value& slot, T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, Held>) {
    if constexpr (MovableJson<T>) slot = value.take();
    else copy_fresh(slot, *value);
  } else if constexpr (std::same_as<U, Value>) {
    if constexpr (MovableJson<T>) slot = std::move(value);
    else copy_fresh(slot, value);
  } else if constexpr (std::same_as<U, bool> || std::is_arithmetic_v<U> || std::same_as<U, std::nullptr_t>) {
    slot = value;
  } else if constexpr (std::same_as<U, std::string>) {
    slot = std::forward<T>(value);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    slot = std::string(std::string_view(value));
  } else if constexpr (std::ranges::input_range<U>) {
    slot = Value::array();
    for (auto&& element : value) make_in(place_back(slot), element);
  } else {
    static_assert(unsupported_json_value<T>, "put and append take a Value, a Held, a scalar, a string or a range");
  }
}

// Makes `value` apart from where it goes, then places its slot (`place_slot()`) and moves it in: a
// scalar read into a copy, a string into a std::string (neither needs memory to be destroyed), a
// Value, a Held or a range in a Held.
template <class T, class PlaceSlot>
Value& make_then_place(T&& value, PlaceSlot&& place_slot) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool> || std::is_arithmetic_v<U> || std::same_as<U, std::nullptr_t>) {
    const U made = value;
    Value& slot = place_slot();
    slot = made;
    return slot;
  } else if constexpr (std::same_as<U, std::string>) {
    std::string made = std::forward<T>(value);
    Value& slot = place_slot();
    slot = std::move(made);
    return slot;
  } else if constexpr (!JsonHeldOrValue<T> && std::is_convertible_v<const U&, std::string_view>) {
    std::string made{std::string_view(value)};
    Value& slot = place_slot();
    slot = std::move(made);
    return slot;
  } else {
    Held made;
    make_in(*made, std::forward<T>(value));
    Value& slot = place_slot();
    slot = made.take();
    return slot;
  }
}

}  // namespace detail

// Puts `value` into `object` under `key` (see above) and returns the member.
template <class T>
Value& put(Value& object, std::string_view key, T&& value) {
  return detail::make_then_place(std::forward<T>(value), [&]() -> Value& { return place(object, key); });
}

// Appends `value` to `array` (see above) and returns the element.
template <class T>
Value& append(Value& array, T&& value) {
  return detail::make_then_place(std::forward<T>(value), [&]() -> Value& { return place_back(array); });
}

// ---- number forms ----------------------------------------------------------------------------

// The shortest decimal digits that read back as the same value, and the decimal exponent of the
// first digit: 1234.5 gives "12345" and 3, 0.00012 gives "12" and -4. For finite non-zero values.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;  // value = d.ddd × 10^exponent
};
ShortestDecimal shortest_decimal(double v);
ShortestDecimal shortest_decimal(float v);

// A 64-bit float as written in both forms: "16.0", "0.1", "1e+16", "2.5e-7"; "null" when not finite.
std::string format_f64(double v);
// A 32-bit float from its own shortest form, same rules.
std::string format_f32(float v);
// The plain decimal form used in error descriptions: never an exponent, ".0" on whole values.
std::string format_plain_f64(double v);

// ---- text writer ---------------------------------------------------------------------------

// Compact JSON text. Callers are responsible for a well-formed sequence of calls; commas are
// inserted automatically. Strings with invalid UTF-8 are written with U+FFFD in place.
class TextWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void value(const Value& v);  // a whole JSON value, keys in ascending byte order

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

// A value as compact text, keys of every object in ascending byte order.
std::string to_text(const Value& v);

// Appends s as a JSON string literal (quotes included).
void append_string_literal(std::string& out, std::string_view s);

// ---- parsing ---------------------------------------------------------------------------------

// How deeply arrays and objects may nest in any JSON text this program reads from outside the
// process (pages, files, HTTP bodies); the outermost array or object is level 1. Far above any
// record we keep, and low enough that walking a value that passed it by recursion is safe.
inline constexpr std::size_t max_nesting_depth = 127;

// True when no array or object in the text nests deeper than `limit` levels. A lexical scan that
// builds nothing and never recurses; text that is not JSON is judged only by its brackets.
bool nesting_within(std::string_view text, std::size_t limit = max_nesting_depth);

// The message of a text refused for its nesting, as the strict reader words it.
inline constexpr std::string_view nesting_error_text = "recursion limit exceeded";

struct ParseError {
  std::string message;
};

// Parses JSON text into a value; a key given twice keeps its last value. Text nested deeper than
// max_nesting_depth is refused with nesting_error_text.
Result<Value, ParseError> parse(std::string_view text);

// ---- reading errors ----------------------------------------------------------------------------

struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = Result<T, ReadError>;

// "null", "boolean `true`", "integer `5`", "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

ReadError invalid_type(const Value& found, std::string_view expected);
ReadError invalid_type_desc(std::string_view found_description, std::string_view expected);
ReadError invalid_value(const Value& found, std::string_view expected);
ReadError invalid_value_desc(std::string_view found_description, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError duplicate_field(std::string_view key);
ReadError unknown_variant(std::string_view text, std::string_view expected_list);

}  // namespace tf::json
