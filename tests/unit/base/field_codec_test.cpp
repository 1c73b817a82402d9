// A field may be read and written by a codec of its own instead of its type's codec; the other
// fields and the record's own rules (missing keys, array lengths) stay as they are.
#include <gtest/gtest.h>

#include "tf/testing/records.hpp"

namespace {

// Texts are upper-cased on writing and must not be empty on reading.
struct LoudCodec {
  static tf::json::ReadResult<std::string> read(const tf::json::Value& v) {
    auto s = tf::json::Codec<std::string>::read(v);
    if (s && s->empty()) return tf::err(tf::json::invalid_length(0, "a non-empty string"));
    return s;
  }
  static std::string loud(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  static void write(tf::json::TextWriter& w, const std::string& s) { w.string(loud(s)); }
  static tf::json::Value to_value(const std::string& s) { return loud(s); }
};

struct Pair {
  std::string plain;
  std::string loud;
  std::optional<std::string> maybe_loud;
  bool operator==(const Pair&) const = default;
};

}  // namespace

template <>
struct tf::json::RecordTraits<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::make_tuple(
      required("plain", &Pair::plain), with_codec<LoudCodec>(required("loud", &Pair::loud)),
      with_codec<tf::json::Codec<std::optional<std::string>>>(optional("maybe_loud", &Pair::maybe_loud, Absent::omit)));
};

namespace {

using namespace tf::testing;

TEST(FieldCodec, OverridesOneFieldOnly) {
  Pair p{"a", "b", {}};
  EXPECT_EQ(tf::json::to_json_text(p), R"({"plain":"a","loud":"B"})");
  EXPECT_EQ(value_text(p), R"({"loud":"B","plain":"a"})");
  EXPECT_EQ(read_ok<Pair>(R"({"plain":"a","loud":"b"})"), p);

  const ErrorCase cases[] = {
      {R"({"plain":"","loud":""})", "invalid length 0, expected a non-empty string"},
      {R"({"plain":"a","loud":1})", "invalid type: integer `1`, expected a string"},
      {R"({"plain":"a"})", "missing field `loud`"},
      {R"(["a",""])", "invalid length 0, expected a non-empty string"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Pair>(c.json), c.expected) << c.json;
}

}  // namespace
