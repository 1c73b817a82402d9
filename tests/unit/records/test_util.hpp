#pragma once
// Small helpers shared by the record tests: parse a literal, read it, and give the error text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tf/record.hpp"

namespace records_test {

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

}  // namespace records_test
