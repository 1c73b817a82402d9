// Values taken apart without memory: take_apart and Held empty a value of any shape while every
// allocation of the thread fails (the library's own destructor would end the process there), and
// a parse that runs out of memory half-way leaves nothing behind that asks for more.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "tf/json.hpp"
#include "tf/json_strict.hpp"
#include "tf/testing/alloc_faults.hpp"

namespace {

namespace af = tf::testing::alloc_faults;
using tf::json::Value;

Value nested(std::size_t depth) {
  Value v = Value::array({1, "leaf"});
  for (std::size_t i = 1; i < depth; ++i)
    v = Value::object({{"k", std::move(v)}, {"s", "text long enough to own memory"}});
  return v;
}

Value wide(std::size_t n) {
  Value v = Value::array();
  for (std::size_t i = 0; i < n; ++i)
    v.push_back(Value::object({{"a", Value::array({i, "x"})}, {"b", Value::object()}}));
  return v;
}

TEST(TakeApart, EmptiesEveryShapeWithoutAskingForMemory) {
  struct Case {
    const char* name;
    Value value;
  };
  Case cases[] = {
      {"null", Value()},
      {"a string", Value(std::string(100, 's'))},
      {"an empty object", Value::object()},
      {"flat", Value::object({{"a", 1}, {"b", "two"}, {"c", 3.5}})},
      {"as deep as outside input may nest", nested(tf::json::max_nesting_depth)},
      {"wide", wide(1000)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failures = af::failures();
    {
      af::FailHere short_of_memory;
      tf::json::Held held = std::move(c.value);
      tf::json::Held replaced;
      replaced = std::move(held);         // what it held before is taken apart too
    }                                     // taken apart and destroyed while every allocation fails: the process lives
    EXPECT_EQ(af::failures(), failures);  // and nothing even asked
  }
}

TEST(TakeApart, LeavesAScalarOrAnEmptyContainer) {
  Value v = nested(5);
  tf::json::take_apart(v);
  EXPECT_EQ(v, Value::object());
  Value w = wide(3);
  tf::json::take_apart(w);
  EXPECT_EQ(w, Value::array());
}

TEST(TakeApart, AParseShortOfMemoryHalfWayLeavesNothingThatAsksForMore) {
  std::string text = "[";
  for (int i = 0; i < 50; ++i) text += R"({"k":[1,2,{"deep":["x","y"]}],"s":"some text"},)";
  text += "0]";
  for (std::uint64_t after : {1u, 5u, 40u, 200u}) {
    SCOPED_TRACE(after);
    {
      af::opt_in_this_thread();
      af::fail_every_nth(after, af::Scope::opted_in);  // the nth allocation of the parse fails first
      EXPECT_THROW((void)tf::json::parse(text), std::bad_alloc);
      af::fail_every_nth(after, af::Scope::opted_in);
      EXPECT_THROW((void)tf::json::parse_strict(text), std::bad_alloc);
      af::stop();
      af::opt_out_this_thread();
    }
    EXPECT_TRUE(tf::json::parse(text).ok());
  }
}

}  // namespace
