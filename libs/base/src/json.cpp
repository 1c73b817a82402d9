#include "tf/json.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "tf/encoding.hpp"

namespace tf::json {
namespace {

template <class F>
ShortestDecimal shortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  ShortestDecimal d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), d.exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string fixed_form(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    const int int_len = d.exponent + 1;
    if (n <= int_len) {
      out += d.digits;
      out.append(static_cast<size_t>(int_len - n), '0');
      out += ".0";
    } else {
      out += d.digits.substr(0, static_cast<size_t>(int_len));
      out += '.';
      out += d.digits.substr(static_cast<size_t>(int_len));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string exponent_form(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(d.exponent));
  return out;
}

// The exponent form is taken only when the shortest decimal form lies below 1e-5 or from 1e16 up;
// the decision is made on the digits as written, so a 32-bit value written "0.00001" stays fixed.
template <class F>
std::string format_float(F v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  ShortestDecimal d = shortest(v);
  if (d.exponent < -5 || d.exponent >= 16) return exponent_form(d);
  return fixed_form(d);
}

}  // namespace

ShortestDecimal shortest_decimal(double v) { return shortest(v); }
ShortestDecimal shortest_decimal(float v) { return shortest(v); }

std::string format_f64(double v) { return format_float(v); }
std::string format_f32(float v) { return format_float(v); }

std::string format_plain_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  return fixed_form(shortest(v));
}

// ---- writer ----------------------------------------------------------------------------------

void append_string_literal(std::string& out, std::string_view raw) {
  std::string repaired;
  std::string_view s = raw;
  if (!is_valid_utf8(raw)) {
    repaired = utf8_lossy(raw);
    s = repaired;
  }
  out.push_back('"');
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void TextWriter::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void TextWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}
void TextWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}
void TextWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}
void TextWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}
void TextWriter::key(std::string_view k) {
  separate();
  append_string_literal(out_, k);
  out_.push_back(':');
  need_comma_ = false;
}
void TextWriter::null() {
  separate();
  out_ += "null";
}
void TextWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}
void TextWriter::u64(std::uint64_t v) {
  separate();
  out_ += std::to_string(v);
}
void TextWriter::i64(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
}
void TextWriter::f64(double v) {
  separate();
  out_ += format_f64(v);
}
void TextWriter::f32(float v) {
  separate();
  out_ += format_f32(v);
}
void TextWriter::string(std::string_view s) {
  separate();
  append_string_literal(out_, s);
}

void TextWriter::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: null(); break;
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_unsigned: u64(v.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: i64(v.get<std::int64_t>()); break;
    case Value::value_t::number_float: f64(v.get<double>()); break;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
    case Value::value_t::binary:
      begin_array();
      if (v.is_array()) {
        for (const auto& e : v) value(e);
      }
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string to_text(const Value& v) {
  TextWriter w;
  w.value(v);
  return w.take();
}

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

Result<Value, ParseError> parse(std::string_view text) {
  if (!nesting_within(text)) return err(ParseError{std::string(nesting_error_text)});
  // Built into a root of ours rather than the library's parse, whose half-built result would be
  // destroyed by the library's destructor when memory runs out on the way.
  Held root;
  nlohmann::detail::json_sax_dom_parser<Value> builder(*root, /*allow_exceptions_=*/false);
  if (!Value::sax_parse(text.begin(), text.end(), &builder) || builder.is_errored()) {
    return err(ParseError{"invalid JSON text"});
  }
  return root.take();
}

// ---- taking values apart ----------------------------------------------------------------------

namespace {

// The last element or member of an array or object; null for anything else, or an empty one.
Value* last_inside(Value& v) noexcept {
  if (auto* array = v.get_ptr<Value::array_t*>()) return array->empty() ? nullptr : &array->back();
  if (auto* object = v.get_ptr<Value::object_t*>())
    return object->empty() ? nullptr : &std::prev(object->end())->second;
  return nullptr;
}

// Drops the last element or member of a non-empty array or object whose last has nothing inside.
void drop_last(Value& v) noexcept {
  if (auto* array = v.get_ptr<Value::array_t*>()) {
    array->pop_back();
  } else if (auto* object = v.get_ptr<Value::object_t*>()) {
    object->erase(std::prev(object->end()));
  }
}

}  // namespace

void take_apart(Value& v) noexcept {
  // Each round walks down the last elements to a container whose last holds nothing and drops
  // it: the memory in use only shrinks, and the walk is as long as the value is deep.
  while (Value* last = last_inside(v)) {
    Value* holder = &v;
    while (Value* inner = last_inside(*last)) {
      holder = last;
      last = inner;
    }
    drop_last(*holder);
  }
}

// ---- copying and putting values in ----------------------------------------------------------------

// Without recursing: each container of the copy is made empty in place, then its members or
// elements are placed null and filled in from this list. Members live in map nodes and elements in
// an array made room for first, so the places listed never move; nothing is written where the
// source lies, so it holds still.
void detail::copy_fresh(Value& fresh, const Value& source) {
  if (!source.is_array() && !source.is_object()) {
    fresh = source;
    return;
  }
  struct Pending {
    const Value* from;
    Value* to;
  };
  std::vector<Pending> pending;
  pending.push_back({&source, &fresh});
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.from->is_object()) {
      *next.to = Value::object();
      for (auto it = next.from->begin(); it != next.from->end(); ++it) {
        Value& member = place(*next.to, it.key());
        pending.push_back({&it.value(), &member});
      }
    } else if (next.from->is_array()) {
      *next.to = Value::array();
      auto& elements = next.to->get_ref<Value::array_t&>();
      elements.reserve(next.from->size());
      for (const Value& element : *next.from) {
        elements.emplace_back();
        pending.push_back({&element, &elements.back()});
      }
    } else {
      *next.to = *next.from;
    }
  }
}

void copy_into(Value& target, const Value& source) {
  if (&target == &source) return;
  // Made apart first: the source may lie inside the target, or hold it.
  Held made;
  detail::copy_fresh(*made, source);
  take_apart(target);
  target = made.take();
}

Value copy(const Value& source) {
  Held out;
  detail::copy_fresh(*out, source);
  return out.take();
}

Value& place(Value& object, std::string_view key) {
  if (object.is_null()) object = Value::object();      // whole before a member goes in
  auto& members = object.get_ref<Value::object_t&>();  // anything else than an object is a type error
  if (const auto found = members.find(key); found != members.end()) {
    take_apart(found->second);
    found->second = nullptr;
    return found->second;
  }
  return members.emplace(std::string(key), nullptr).first->second;
}

Value& place_back(Value& array) {
  if (array.is_null()) array = Value::array();
  auto& elements = array.get_ref<Value::array_t&>();
  elements.emplace_back();
  return elements.back();
}

// ---- reading errors ----------------------------------------------------------------------------

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", format_plain_f64(v.get<double>()));
    case Value::value_t::string: return "string " + debug_quoted(utf8_lossy(v.get_ref<const std::string&>()));
    case Value::value_t::array:
    case Value::value_t::binary: return "sequence";
    case Value::value_t::object: return "map";
  }
  return "null";
}

ReadError invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_desc(describe(found), expected);
}
ReadError invalid_type_desc(std::string_view found_description, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found_description, expected)};
}
ReadError invalid_value(const Value& found, std::string_view expected) {
  return invalid_value_desc(describe(found), expected);
}
ReadError invalid_value_desc(std::string_view found_description, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found_description, expected)};
}
ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}
ReadError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }
ReadError unknown_variant(std::string_view text, std::string_view expected_list) {
  return {fmt::format("unknown variant `{}`, expected {}", text, expected_list)};
}

}  // namespace tf::json
