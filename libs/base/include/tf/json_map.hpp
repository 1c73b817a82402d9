#pragma once
// Maps from text keys as JSON objects: read from an object whose values are read by the value
// type (a key given twice keeps its last value, from a value tree and from text alike), written
// with the keys in map order in the text form and in ascending byte order in the value form.

#include <map>
#include <string>

#include "tf/record.hpp"

namespace tf::json {

template <class T>
struct Codec<std::map<std::string, T>> {
  static ReadResult<std::map<std::string, T>> read(const Value& v) {
    if (!v.is_object()) return err(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, element] : v.items()) {
      auto r = Codec<T>::read(element);
      if (!r) return err(std::move(r).error());
      out.insert_or_assign(key, std::move(r).value());
    }
    return out;
  }
  static bool read_text(StrictReader& r, std::map<std::string, T>& out) {
    auto kind = r.peek();
    if (!kind) return false;
    if (*kind != StrictReader::Kind::object) {
      return refuse_text_value(r, "a map");
    }
    out.clear();
    if (!r.begin_object()) return false;
    std::string key;
    for (;;) {
      switch (r.next_key(key)) {
        case StrictReader::Step::error: return false;
        case StrictReader::Step::end: return true;
        case StrictReader::Step::item: {
          T element{};
          if (!read_text_with<Codec<T>>(r, element)) return false;
          out.insert_or_assign(key, std::move(element));
          break;
        }
      }
    }
  }
  static void write(TextWriter& w, const std::map<std::string, T>& map) {
    w.begin_object();
    for (const auto& [key, element] : map) {
      w.key(key);
      Codec<T>::write(w, element);
    }
    w.end_object();
  }
  static Value to_value(const std::map<std::string, T>& map) {
    Held out = Value::object();  // taken apart if memory runs out on the way
    for (const auto& [key, element] : map) put(*out, key, Codec<T>::to_value(element));
    return out.take();
  }
};

}  // namespace tf::json
