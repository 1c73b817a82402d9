// Values put together while memory is short: put, append, copy_into and a Held's copy, run with
// their m-th allocation failing, or every allocation from the m-th on, for every m until they
// complete. Each either completes whole or throws std::bad_alloc, and nothing is left to the JSON
// library's destructor (which would end the process asking for memory).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tf/json.hpp"
#include "tf/testing/alloc_faults.hpp"

namespace {

namespace af = tf::testing::alloc_faults;
using tf::json::Held;
using tf::json::Value;

Value sample() {
  Value v = Value::object();
  v["claims"] = Value::object({{"list", Value::array({"a long enough string to own memory", 2, 3.5})},
                               {"nested", Value::object({{"k", Value::array({Value::object({{"x", "y"}})})}})}});
  v["empty"] = Value::object();
  v["text"] = std::string(40, 't');
  return v;
}

// Builds into `out` (held by the caller) with every form of put and append.
void build(Value& out, const Value& source) {
  const std::vector<std::string> names = {"first name long enough to own memory", "second"};
  tf::json::put(out, "flag", true);
  tf::json::put(out, "count", std::int32_t{-3});
  tf::json::put(out, "text", "a text long enough to own memory of its own");
  tf::json::put(out, "names", names);
  tf::json::put(out, "copied", source);                 // copy_into the placed member
  tf::json::put(out, "moved", tf::json::copy(source));  // held, then moved in
  Held held = Value::object();
  tf::json::put(*held, "inner", source);
  tf::json::put(out, "held", std::move(held));
  Value& list = tf::json::put(out, "list", Value::array());
  tf::json::append(list, source);
  tf::json::append(list, std::string(30, 'e'));
  tf::json::put(out, "text", source);  // a member already there is taken apart and replaced
}

struct Step {
  const char* name;
  std::function<Held()> run;
};

TEST(PutShortOfMemory, EveryFormIsWholeOrThrowsBadAllocForEveryMInBothModes) {
  const Value source = sample();
  const std::vector<Step> steps = {
      {"put and append",
       [&] {
         Held out = Value::object();
         build(*out, source);
         return out;
       }},
      {"copy_into",
       [&] {
         Held out = Value::array({1, 2});  // what the target held is taken apart first
         tf::json::copy_into(*out, source);
         return out;
       }},
      {"a Held's copy",
       [&] {
         const Held original = tf::json::copy(source);
         Held copied = original;
         return copied;
       }},
      {"a Held's copy assigned",
       [&] {
         const Held original = tf::json::copy(source);
         Held target = tf::json::copy(source);
         target = original;
         return target;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Held whole = step.run();
    for (const af::Shortage mode : {af::Shortage::once, af::Shortage::lasting}) {
      SCOPED_TRACE(mode == af::Shortage::once ? "only the m-th" : "every one from the m-th on");
      bool completed_without_failure = false;
      for (std::uint64_t m = 1; m <= 2000 && !completed_without_failure; ++m) {
        Held made;
        bool threw = false;
        bool failed = false;
        {
          af::FailFrom short_from(m, mode);
          try {
            made = step.run();
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          failed = short_from.failed();
        }
        if (!threw) {
          EXPECT_EQ(*made, *whole) << "m = " << m;
        }
        completed_without_failure = !failed;
        if (!failed) {
          EXPECT_FALSE(threw) << "m = " << m;
        }
      }
      EXPECT_TRUE(completed_without_failure);
    }
  }
}

TEST(Put, PlacesTheMemberAndMakesObjectsWholeFirst) {
  Value null_object;
  tf::json::put(null_object, "a", 1);
  EXPECT_EQ(null_object, Value::object({{"a", 1}}));
  Value null_array;
  tf::json::append(null_array, "x");
  EXPECT_EQ(null_array, Value::array({"x"}));
  Value kept = Value::object({{"b", Value::array({1, 2})}});
  tf::json::put(kept, "b", Value::object({{"c", nullptr}}));
  EXPECT_EQ(kept, Value::object({{"b", Value::object({{"c", nullptr}})}}));
  Value not_an_object = Value::array();
  EXPECT_THROW(tf::json::put(not_an_object, "a", 1), Value::type_error);
  const Value source = sample();
  EXPECT_EQ(tf::json::copy(source), source);
}

}  // namespace
