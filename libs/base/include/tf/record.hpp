#pragma once
// Declarative records: each record lists its fields once, and the text writer (declaration
// order), the value writer (ascending byte order) and the readers (object and array forms, with
// the exact error texts and their order of precedence) all follow from that list. A record is read
// either from a value tree (read_record) or straight from JSON text by the strict reader
// (read_record_strict), which adds repeated keys, error paths, positions and a depth limit.
//
//   template <> struct tf::json::RecordTraits<PolicyConfig> {
//     static constexpr std::string_view name = "PolicyConfig";
//     static constexpr auto fields = std::make_tuple(
//         defaulted("idle_threshold_minutes", &PolicyConfig::idle_threshold_minutes, [] { return 5u; }),
//         required("ac_only", &PolicyConfig::ac_only),
//         optional("schedule_start_hour", &PolicyConfig::schedule_start_hour, Absent::omit));
//   };
//
// Field presence:
//   required   missing key: "missing field `k`";  array too short: invalid length
//   optional   missing key: absent;               array too short: invalid length
//   defaulted  missing key: the default;          array too short: the default
// Absent optionals are written as null, or left out with Absent::omit.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tf/json.hpp"
#include "tf/json_strict.hpp"

namespace tf::json {

// ---- codecs for field types ------------------------------------------------------------------

// Codec<T> provides:
//   static ReadResult<T> read(const Value&);
//   static void write(TextWriter&, const T&);
//   static Value to_value(const T&);
// and, where reading from text needs more than read() on the value read whole (a container whose
// elements carry paths, an integer beyond 64 bits):
//   static bool read_text(StrictReader&, T&);
template <class T, class Enable = void>
struct Codec;

template <class C, class T>
concept TextReadingCodec = requires(StrictReader& r, T& out) {
  { C::read_text(r, out) } -> std::same_as<bool>;
};

// Reads the next value whole and refuses it: "invalid type: <what was found>, expected <expected>".
inline bool refuse_text_value(StrictReader& r, std::string_view expected) {
  Held v;  // taken apart, never destroyed whole
  if (!r.read_value(*v)) return false;
  return r.fail_data(invalid_type(*v, expected).message);
}

// Reads one value of type T from the strict reader with codec C; false once the reader has failed.
template <class C, class T>
bool read_text_with(StrictReader& r, T& out) {
  if constexpr (TextReadingCodec<C, T>) {
    return C::read_text(r, out);
  } else {
    Held v;  // taken apart, never destroyed whole
    if (!r.read_value(*v)) return false;
    auto read = C::read(*v);
    if (!read) return r.fail_data(std::move(read.error().message));
    out = std::move(read).value();
    return true;
  }
}

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(const Value& v) {
    if (!v.is_string()) return err(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  static bool read_text(StrictReader& r, std::string& out) {
    auto kind = r.peek();
    if (!kind) return false;
    if (*kind == StrictReader::Kind::string) return r.read_string(out);
    return refuse_text_value(r, "a string");
  }
  static void write(TextWriter& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
  static ReadResult<bool> read(const Value& v) {
    if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  static void write(TextWriter& w, bool b) { w.boolean(b); }
  static Value to_value(bool b) { return b; }
};

template <class I>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static ReadResult<I> read(const Value& v) {
    constexpr auto name = integer_type_name<I>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return err(invalid_value(v, name));
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max()) {
          return err(invalid_value(v, name));
        }
      } else {
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) {
          return err(invalid_value(v, name));
        }
      }
      return static_cast<I>(s);
    }
    return err(invalid_type(v, name));
  }
  // Integers are judged as written: digits beyond 64 bits are still an integer out of range.
  static bool read_text(StrictReader& r, I& out) {
    constexpr auto name = integer_type_name<I>();
    auto kind = r.peek();
    if (!kind) return false;
    if (*kind != StrictReader::Kind::number) {
      return refuse_text_value(r, name);
    }
    Number n;
    if (!r.read_number(n)) return false;
    switch (n.form) {
      case Number::Form::floating: return r.fail_data(invalid_type_desc(n.describe(), name).message);
      case Number::Form::big_integer: return r.fail_data(invalid_value_desc(n.describe(), name).message);
      case Number::Form::unsigned_integer:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          return r.fail_data(invalid_value_desc(n.describe(), name).message);
        }
        out = static_cast<I>(n.u);
        return true;
      case Number::Form::signed_integer:
        if constexpr (std::is_unsigned_v<I>) {
          return r.fail_data(invalid_value_desc(n.describe(), name).message);
        } else {
          if (n.i < std::numeric_limits<I>::min()) return r.fail_data(invalid_value_desc(n.describe(), name).message);
          out = static_cast<I>(n.i);
          return true;
        }
    }
    return false;
  }
  static void write(TextWriter& w, I i) {
    if constexpr (std::is_unsigned_v<I>) w.u64(i);
    else w.i64(i);
  }
  static Value to_value(I i) {
    if constexpr (std::is_unsigned_v<I>) return static_cast<std::uint64_t>(i);
    else return static_cast<std::int64_t>(i);
  }
};

template <>
struct Codec<double> {
  static ReadResult<double> read(const Value& v) {
    if (!v.is_number()) return err(invalid_type(v, "f64"));
    return v.get<double>();
  }
  static void write(TextWriter& w, double d) { w.f64(d); }
  static Value to_value(double d) {
    if (!std::isfinite(d)) return nullptr;
    return d;
  }
};

template <>
struct Codec<float> {
  static ReadResult<float> read(const Value& v) {
    if (!v.is_number()) return err(invalid_type(v, "f32"));
    return static_cast<float>(v.get<double>());
  }
  static void write(TextWriter& w, float f) { w.f32(f); }
  // The value keeps the 32-bit value's own shortest digits, so both forms write the same text.
  static Value to_value(float f) {
    std::string text = format_f32(f);
    if (text == "null") return nullptr;
    return std::stod(text);
  }
};

template <>
struct Codec<Value> {
  // Copied into a held value (copy_into), never by the library's copy.
  static ReadResult<Value> read(const Value& v) { return copy(v); }
  static bool read_text(StrictReader& r, Value& out) { return r.read_value(out); }
  static void write(TextWriter& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return copy(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(v);
    if (!r) return err(std::move(r).error());
    return std::optional<T>{std::move(r).value()};
  }
  static bool read_text(StrictReader& r, std::optional<T>& out) {
    auto kind = r.peek();
    if (!kind) return false;
    if (*kind == StrictReader::Kind::null) {
      out.reset();
      return r.read_null();
    }
    T inner{};
    if (!read_text_with<Codec<T>>(r, inner)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(TextWriter& w, const std::optional<T>& o) {
    if (o) Codec<T>::write(w, *o);
    else w.null();
  }
  static Value to_value(const std::optional<T>& o) {
    if (o) return Codec<T>::to_value(*o);
    return nullptr;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Codec<T>::read(e);
      if (!r) return err(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static bool read_text(StrictReader& r, std::vector<T>& out) {
    auto kind = r.peek();
    if (!kind) return false;
    if (*kind != StrictReader::Kind::array) {
      return refuse_text_value(r, "a sequence");
    }
    out.clear();
    if (!r.begin_array()) return false;
    for (;;) {
      switch (r.next_element()) {
        case StrictReader::Step::error: return false;
        case StrictReader::Step::end: return true;
        case StrictReader::Step::item:
          out.emplace_back();
          if (!read_text_with<Codec<T>>(r, out.back())) return false;
          break;
      }
    }
  }
  static void write(TextWriter& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& e : list) Codec<T>::write(w, e);
    w.end_array();
  }
  static Value to_value(const std::vector<T>& list) {
    Held out = Value::array();  // taken apart if memory runs out on the way
    for (const auto& e : list) append(*out, Codec<T>::to_value(e));
    return out.take();
  }
};

// ---- enumerations ------------------------------------------------------------------------------

// Specialise with: static constexpr std::array<std::pair<E, std::string_view>, N> values;
template <class E>
struct EnumTraits;

template <class E>
std::string_view enum_text(E e) {
  for (const auto& [value, text] : EnumTraits<E>::values) {
    if (value == e) return text;
  }
  return {};
}

template <class E>
std::string enum_expected_list() {
  std::string out = "one of ";
  bool first = true;
  for (const auto& [value, text] : EnumTraits<E>::values) {
    if (!first) out += ", ";
    first = false;
    out += '`';
    out += text;
    out += '`';
  }
  return out;
}

template <class E>
ReadResult<E> enum_from_text(std::string_view text) {
  for (const auto& [value, name] : EnumTraits<E>::values) {
    if (name == text) return value;
  }
  return err(unknown_variant(text, enum_expected_list<E>()));
}

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static ReadResult<E> read(const Value& v) {
    if (v.is_string()) return enum_from_text<E>(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return err(invalid_value_desc("map", "map with a single key"));
      auto it = v.begin();
      auto named = enum_from_text<E>(it.key());
      if (!named) return named;
      if (!it.value().is_null()) return err(invalid_type(it.value(), "unit"));
      return named;
    }
    return err(invalid_type(v, "string or map"));
  }
  static void write(TextWriter& w, E e) { w.string(enum_text(e)); }
  static Value to_value(E e) { return std::string(enum_text(e)); }
};

// ---- records -------------------------------------------------------------------------------

enum class Presence { required, optional, defaulted };
enum class Absent { null, omit };

// C is the codec that reads and writes the field; Codec<T> unless a field needs its own rules
// (see with_codec below).
template <class R, class T, class C = Codec<T>>
struct FieldSpec {
  using record_type = R;
  using value_type = T;
  using codec = C;
  std::string_view key;
  T R::*member;
  Presence presence;
  T (*make_default)();
  Absent absent;
};

template <class R, class T>
constexpr FieldSpec<R, T> required(std::string_view key, T R::*member) {
  return {key, member, Presence::required, nullptr, Absent::null};
}

template <class R, class T>
constexpr FieldSpec<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*member,
                                                  Absent absent = Absent::null) {
  return {key, member, Presence::optional, nullptr, absent};
}

template <class R, class T, class F>
constexpr FieldSpec<R, T> defaulted(std::string_view key, T R::*member, F make_default, Absent absent = Absent::null) {
  return {key, member, Presence::defaulted, static_cast<T (*)()>(make_default), absent};
}

// The same field read and written by codec C instead of Codec<T>, for a field whose rules differ
// from those of its type (for example a byte string of a fixed length):
//   with_codec<KeyBytesCodec>(required("box_private", &NodeKeys::box_private))
// C provides the same three static functions as a Codec.
template <class C, class R, class T, class Old>
constexpr FieldSpec<R, T, C> with_codec(FieldSpec<R, T, Old> spec) {
  return {spec.key, spec.member, spec.presence, spec.make_default, spec.absent};
}

// Specialise with: static constexpr std::string_view name; static constexpr auto fields (a tuple
// of FieldSpec in declaration order).
template <class R>
struct RecordTraits;

template <class R>
concept Record = requires {
  RecordTraits<R>::name;
  RecordTraits<R>::fields;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}

template <class R, class F>
constexpr void for_each_field(F&& f) {
  constexpr auto& fields = RecordTraits<R>::fields;
  for_each_field(fields, std::forward<F>(f),
                 std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>>{});
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>>;
}

template <class Spec>
using codec_of = typename std::remove_cvref_t<Spec>::codec;

template <class Spec>
bool omitted(const Spec& spec, const typename Spec::record_type& r) {
  if constexpr (is_optional<typename Spec::value_type>::value) {
    return spec.absent == Absent::omit && !(r.*spec.member).has_value();
  } else {
    return false;
  }
}

// After an object has been read: the first required field not seen (in declaration order) is the
// error; otherwise every field not seen takes its absent value.
template <class R, std::size_t N>
std::optional<ReadError> complete_absent_fields(R& out, const std::array<bool, N>& seen) {
  std::optional<ReadError> error;
  for_each_field<R>([&](const auto& spec, auto i) {
    if (error || seen[i]) return;
    switch (spec.presence) {
      case Presence::required: error = missing_field(spec.key); break;
      case Presence::optional: out.*spec.member = {}; break;
      case Presence::defaulted: out.*spec.member = spec.make_default(); break;
    }
  });
  return error;
}

}  // namespace detail

// The index of a declared key in declaration order, or the field count for an undeclared one.
template <Record R>
std::size_t field_index(std::string_view key) {
  std::size_t found = detail::field_count<R>();
  detail::for_each_field<R>([&](const auto& spec, auto i) {
    if (found == detail::field_count<R>() && spec.key == key) found = i;
  });
  return found;
}

template <Record R>
void write_record(TextWriter& w, const R& r) {
  w.begin_object();
  detail::for_each_field<R>([&](const auto& spec, auto) {
    if (detail::omitted(spec, r)) return;
    w.key(spec.key);
    detail::codec_of<decltype(spec)>::write(w, r.*spec.member);
  });
  w.end_object();
}

// The text form: compact, keys in declaration order.
template <Record R>
std::string to_json_text(const R& r) {
  TextWriter w;
  write_record(w, r);
  return w.take();
}

// The value form: keys kept in ascending byte order. Built in a Held, each field's value held until
// its member is placed (put), so a shortage of memory on the way leaves nothing to the library's
// destructor.
template <Record R>
Value to_json_value(const R& r) {
  Held out = Value::object();
  detail::for_each_field<R>([&](const auto& spec, auto) {
    if (detail::omitted(spec, r)) return;
    put(*out, spec.key, detail::codec_of<decltype(spec)>::to_value(r.*spec.member));
  });
  return out.take();
}

template <Record R>
std::string struct_expected() {
  return fmt::format("struct {}", RecordTraits<R>::name);
}

template <Record R>
ReadResult<R> read_record(const Value& v) {
  constexpr std::size_t n = detail::field_count<R>();
  R out{};
  std::optional<ReadError> error;

  if (v.is_object()) {
    std::array<bool, n> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::size_t index = field_index<R>(it.key());
      if (index == n) continue;
      const Value& element = it.value();
      detail::for_each_field<R>([&](const auto& spec, auto i) {
        if (i != index || error) return;
        auto r = detail::codec_of<decltype(spec)>::read(element);
        if (!r) error = std::move(r).error();
        else out.*spec.member = std::move(r).value();
        seen[i] = true;
      });
      if (error) return err(std::move(*error));
    }
    if (auto missing = detail::complete_absent_fields(out, seen)) return err(std::move(*missing));
    return out;
  }

  if (v.is_array()) {
    const std::string too_short = fmt::format("struct {} with {} elements", RecordTraits<R>::name, n);
    detail::for_each_field<R>([&](const auto& spec, auto i) {
      if (error) return;
      if (i < v.size()) {
        auto r = detail::codec_of<decltype(spec)>::read(v[i]);
        if (!r) error = std::move(r).error();
        else out.*spec.member = std::move(r).value();
      } else if (spec.presence == Presence::defaulted) {
        out.*spec.member = spec.make_default();
      } else {
        error = invalid_length(i, too_short);
      }
    });
    if (error) return err(std::move(*error));
    if (v.size() > n) return err(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }

  return err(invalid_type(v, struct_expected<R>()));
}

// Reads a record from the strict reader: the rules of read_record, with the members taken in text
// order and these differences: a declared key given twice is refused with "duplicate field `k`";
// an array form with more elements than fields is the syntax error "trailing characters" (or
// "trailing comma" for a comma before "]"); every error carries its path and position.
template <Record R>
bool read_record_text(StrictReader& r, R& out) {
  constexpr std::size_t n = detail::field_count<R>();
  auto kind = r.peek();
  if (!kind) return false;

  if (*kind == StrictReader::Kind::object) {
    if (!r.begin_object()) return false;
    std::array<bool, n> seen{};
    std::string key;
    for (;;) {
      const auto step = r.next_key(key);
      if (step == StrictReader::Step::error) return false;
      if (step == StrictReader::Step::end) break;
      const std::size_t index = field_index<R>(key);
      if (index == n) {
        if (!r.skip_value()) return false;
        continue;
      }
      if (seen[index]) return r.fail_member(duplicate_field(key).message);
      bool ok = true;
      detail::for_each_field<R>([&](const auto& spec, auto i) {
        if (i != index) return;
        ok = read_text_with<detail::codec_of<decltype(spec)>>(r, out.*spec.member);
        seen[i] = true;
      });
      if (!ok) return false;
    }
    if (auto missing = detail::complete_absent_fields(out, seen)) return r.fail_data(std::move(missing->message));
    return true;
  }

  if (*kind == StrictReader::Kind::array) {
    if (!r.begin_array()) return false;
    bool ended = false;
    bool ok = true;
    detail::for_each_field<R>([&](const auto& spec, auto i) {
      if (!ok) return;
      if (!ended) {
        const auto step = r.next_element();
        if (step == StrictReader::Step::error) {
          ok = false;
          return;
        }
        if (step == StrictReader::Step::item) {
          ok = read_text_with<detail::codec_of<decltype(spec)>>(r, out.*spec.member);
          return;
        }
        ended = true;
      }
      if (spec.presence == Presence::defaulted) {
        out.*spec.member = spec.make_default();
      } else {
        ok =
            r.fail_data(invalid_length(i, fmt::format("struct {} with {} elements", RecordTraits<R>::name, n)).message);
      }
    });
    if (!ok) return false;
    return ended || r.end_fixed_array();
  }

  return refuse_text_value(r, struct_expected<R>());
}

template <Record R>
struct Codec<R> {
  static ReadResult<R> read(const Value& v) { return read_record<R>(v); }
  static bool read_text(StrictReader& r, R& out) { return read_record_text(r, out); }
  static void write(TextWriter& w, const R& r) { write_record(w, r); }
  static Value to_value(const R& r) { return to_json_value(r); }
};

// Reads a whole document as a record with the strict reader: nesting beyond max_depth levels is
// refused, and after the record only whitespace may follow.
template <Record R>
Result<R, StrictError> read_record_strict(std::string_view text, std::size_t max_depth = default_max_depth) {
  StrictReader reader(text, max_depth);
  R out{};
  if (!read_record_text(reader, out) || !reader.finish()) return err(reader.take_error());
  return out;
}

// The same with the message alone, for text whose errors need no position (compiled-in data).
template <Record R>
ReadResult<R> read_record_from_text(std::string_view text) {
  auto read = read_record_strict<R>(text);
  if (!read) return err(ReadError{std::move(read.error().message)});
  return std::move(read).value();
}

}  // namespace tf::json
