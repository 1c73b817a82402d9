#pragma once
// Small helpers shared by the record tests: parse a literal, read it, and give the error text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tf/record.hpp"

namespace tf::testing {

inline tf::json::Value j(std::string_view text) {
  auto parsed = tf::json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : tf::json::Value();
}

// "ok" when the text reads as R, else the reading error's message.
template <class R>
std::string read_error(std::string_view text) {
  auto r = tf::json::read_record<R>(j(text));
  return r ? std::string("ok") : r.error().message;
}

template <class R>
R read_ok(std::string_view text) {
  auto r = tf::json::read_record<R>(j(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : R{};
}

// The value form rendered as text: keys of every object in ascending byte order.
template <class R>
std::string value_text(const R& r) {
  return tf::json::to_text(tf::json::to_json_value(r));
}

struct ErrorCase {
  const char* json;
  const char* expected;
};

}  // namespace tf::testing

namespace tf::testing {

// Every value of an enumeration: its text, read back as a string and as {"text":null}, and the
// refusal of the same text in another letter case, with the full list of texts.
template <class E>
void expect_enum_texts(std::initializer_list<std::pair<E, std::string_view>> expected, std::string_view list) {
  ASSERT_EQ(expected.size(), tf::json::EnumTraits<E>::values.size());
  for (const auto& [value, text] : expected) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(tf::json::enum_text(value), text);
    EXPECT_EQ(tf::json::to_text(tf::json::Codec<E>::to_value(value)), "\"" + std::string(text) + "\"");
    auto from_string = tf::json::Codec<E>::read(tf::json::Value(std::string(text)));
    ASSERT_TRUE(from_string.ok());
    EXPECT_EQ(*from_string, value);
    auto from_map = tf::json::Codec<E>::read(j("{\"" + std::string(text) + "\":null}"));
    ASSERT_TRUE(from_map.ok());
    EXPECT_EQ(*from_map, value);

    std::string other_case(text);
    for (auto& c : other_case) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    auto refused = tf::json::Codec<E>::read(tf::json::Value(other_case));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "unknown variant `" + other_case + "`, expected " + std::string(list));
  }
}

}  // namespace tf::testing
