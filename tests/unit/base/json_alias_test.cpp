// put, append and copy_into with a source that lies in their target: a member or element of it,
// nested deep, the target itself, its parent, the member replaced, an element the array's growth
// moves, a string, a number or the elements of one of these. Each gives what the library's own
// form (`target[key] = source`, `target.push_back(source)`, `target = source`) gives on a copy of
// the same value, and keeps doing so, or throws std::bad_alloc, with each of its allocations in
// turn failing once and lasting.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tf/json.hpp"
#include "tf/testing/alloc_faults.hpp"

namespace {

namespace af = tf::testing::alloc_faults;
using tf::json::Held;
using tf::json::Value;

Value object_fixture() {
  Value v = Value::object();
  v["a"] = Value::array({1, 2});
  v["n"] = 2.5;
  v["s"] = "a text long enough to own memory of its own";
  v["y"] = Value::object({{"z", Value::object({{"deep", Value::array({"x", Value::object({{"k", "v"}})})}})}});
  v["list"] = Value::array({1, "two"});
  return v;
}

// Made from a list, it has no room to spare (the test checks): the next element moves the others.
Value array_fixture() {
  return Value::array({Value::object({{"k", Value::array({1, 2})}}), "a text long enough to own memory", 3});
}

struct Case {
  const char* id;
  Value (*start)();
  void (*ours)(Held& target);
  void (*library)(Value& target);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.id; }

// clang-format off
const Case cases[] = {
    {"put_the_member_replaced", object_fixture,
     [](Held& o) { tf::json::put(*o, "a", (*o)["a"]); },
     [](Value& o) { o["a"] = o["a"]; }},
    {"put_inside_the_member_replaced", object_fixture,
     [](Held& o) { tf::json::put(*o, "y", (*o)["y"]["z"]); },
     [](Value& o) { o["y"] = o["y"]["z"]; }},
    {"put_the_target_as_a_new_member", object_fixture,
     [](Held& o) { tf::json::put(*o, "self", *o); },
     [](Value& o) { o["self"] = o; }},
    {"put_the_target_in_place_of_a_member", object_fixture,
     [](Held& o) { tf::json::put(*o, "a", *o); },
     [](Value& o) { o["a"] = o; }},
    {"put_deep_inside_the_target", object_fixture,
     [](Held& o) { tf::json::put(*o, "x", (*o)["y"]["z"]["deep"]); },
     [](Value& o) { o["x"] = o["y"]["z"]["deep"]; }},
    {"put_the_parent_of_the_target", object_fixture,
     [](Held& o) { tf::json::put((*o)["y"], "k", *o); },
     [](Value& o) { o["y"]["k"] = o; }},
    {"put_the_grandparent_in_place_of_a_member", object_fixture,
     [](Held& o) { tf::json::put((*o)["y"]["z"], "deep", *o); },
     [](Value& o) { o["y"]["z"]["deep"] = o; }},
    {"put_a_held_target_as_a_new_member", object_fixture,
     [](Held& o) { tf::json::put(*o, "self", o); },
     [](Value& o) { o["self"] = o; }},
    {"put_the_string_of_the_member_replaced", object_fixture,
     [](Held& o) { tf::json::put(*o, "s", (*o)["s"].get_ref<const std::string&>()); },
     [](Value& o) { o["s"] = o["s"].get_ref<const std::string&>(); }},
    {"put_a_view_of_the_string_replaced", object_fixture,
     [](Held& o) { tf::json::put(*o, "s", std::string_view((*o)["s"].get_ref<const std::string&>())); },
     [](Value& o) { o["s"] = std::string_view(o["s"].get_ref<const std::string&>()); }},
    {"put_the_number_of_the_member_replaced", object_fixture,
     [](Held& o) { tf::json::put(*o, "n", (*o)["n"].get_ref<const double&>()); },
     [](Value& o) { o["n"] = o["n"].get_ref<const double&>(); }},
    {"put_the_elements_of_the_member_replaced", object_fixture,
     [](Held& o) { tf::json::put(*o, "a", (*o)["a"].get_ref<const Value::array_t&>()); },
     [](Value& o) { o["a"] = o["a"].get_ref<const Value::array_t&>(); }},
    {"put_a_member_moved_out", object_fixture,
     [](Held& o) { tf::json::put(*o, "x", std::move((*o)["a"])); },
     [](Value& o) { o["x"] = std::move(o["a"]); }},
    {"put_the_target_moved_out", object_fixture,
     [](Held& o) { tf::json::put(*o, "self", std::move(*o)); },
     [](Value& o) { o["self"] = std::move(o); }},
    {"put_a_held_target_moved_out", object_fixture,
     [](Held& o) { tf::json::put(*o, "self", std::move(o)); },
     [](Value& o) { o["self"] = std::move(o); }},
    {"append_an_element_at_capacity", array_fixture,
     [](Held& a) { tf::json::append(*a, (*a)[0]); },
     [](Value& a) { a.push_back(a[0]); }},
    {"append_the_target", array_fixture,
     [](Held& a) { tf::json::append(*a, *a); },
     [](Value& a) { a.push_back(a); }},
    {"append_deep_inside_an_element", array_fixture,
     [](Held& a) { tf::json::append(*a, (*a)[0]["k"]); },
     [](Value& a) { a.push_back(a[0]["k"]); }},
    {"append_the_parent_of_the_target", object_fixture,
     [](Held& o) { tf::json::append((*o)["list"], *o); },
     [](Value& o) { o["list"].push_back(o); }},
    {"append_the_string_of_an_element", array_fixture,
     [](Held& a) { tf::json::append(*a, (*a)[1].get_ref<const std::string&>()); },
     [](Value& a) { a.push_back(a[1].get_ref<const std::string&>()); }},
    {"append_the_elements_of_the_target", array_fixture,
     [](Held& a) { tf::json::append(*a, a->get_ref<const Value::array_t&>()); },
     [](Value& a) { a.push_back(a.get_ref<const Value::array_t&>()); }},
    {"append_an_element_moved_out_at_capacity", array_fixture,
     [](Held& a) { tf::json::append(*a, std::move((*a)[0])); },
     [](Value& a) { a.push_back(std::move(a[0])); }},
    {"copy_into_from_a_member", object_fixture,
     [](Held& v) { tf::json::copy_into(*v, (*v)["y"]); },
     [](Value& v) { v = v["y"]; }},
    {"copy_into_from_deep_inside", object_fixture,
     [](Held& v) { tf::json::copy_into(*v, (*v)["y"]["z"]["deep"]); },
     [](Value& v) { v = v["y"]["z"]["deep"]; }},
    {"copy_into_from_a_string_inside", object_fixture,
     [](Held& v) { tf::json::copy_into(*v, (*v)["s"]); },
     [](Value& v) { v = v["s"]; }},
    {"copy_into_from_itself", object_fixture,
     [](Held& v) { tf::json::copy_into(*v, *v); },
     [](Value& v) { const Value& same = v; v = same; }},
    {"copy_into_from_the_parent", object_fixture,
     [](Held& v) { tf::json::copy_into((*v)["y"], *v); },
     [](Value& v) { v["y"] = v; }},
    {"copy_into_from_the_grandparent", object_fixture,
     [](Held& v) { tf::json::copy_into((*v)["y"]["z"], *v); },
     [](Value& v) { v["y"]["z"] = v; }},
    {"copy_into_between_siblings", object_fixture,
     [](Held& v) { tf::json::copy_into((*v)["a"], (*v)["y"]); },
     [](Value& v) { v["a"] = v["y"]; }},
};
// clang-format on

// A value as text, cut short: a wrong result may be large, and printed whole by the test framework
// it may take longer than any run.
std::string shown(const Value& v) {
  std::string text = tf::json::to_text(v);
  if (text.size() > 400) text = text.substr(0, 400) + "... (" + std::to_string(text.size()) + " bytes)";
  return text;
}

// Far above the allocations any case makes (a few dozen): a helper that walks a source growing as
// it copies reaches it, and stops there with a value small enough to take apart.
constexpr std::uint64_t allocation_bound = 1 << 12;
// Above them too, and low enough that such a helper, cut short at each allocation up to here, ends.
constexpr std::uint64_t shortage_bound = 500;

class SourceInTarget : public testing::TestWithParam<Case> {};

TEST_P(SourceInTarget, GivesTheLibrarysResult) {
  const Case& c = GetParam();
  Value expected = c.start();
  c.library(expected);
  Held target = c.start();
  if (target->is_array()) {
    ASSERT_EQ(target->size(), target->get_ref<const Value::array_t&>().capacity());
  }
  bool finished = true;
  {
    af::FailFrom bound(allocation_bound, af::Shortage::lasting);
    try {
      c.ours(target);
    } catch (const std::bad_alloc&) {
      finished = false;
    }
  }
  ASSERT_TRUE(finished) << "not done within " << allocation_bound << " allocations";
  EXPECT_TRUE(*target == expected) << shown(*target) << "\n  where the library gives\n" << shown(expected);
}

TEST_P(SourceInTarget, IsWholeOrThrowsBadAllocShortOfMemoryFromEachAllocation) {
  const Case& c = GetParam();
  Value expected = c.start();
  c.library(expected);
  for (const af::Shortage mode : {af::Shortage::once, af::Shortage::lasting}) {
    SCOPED_TRACE(mode == af::Shortage::once ? "only the m-th" : "every one from the m-th on");
    bool completed_without_failure = false;
    for (std::uint64_t m = 1; m <= shortage_bound && !completed_without_failure; ++m) {
      Held target = c.start();
      bool threw = false;
      bool failed = false;
      {
        af::FailFrom short_from(m, mode);
        try {
          c.ours(target);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        failed = short_from.failed();
      }
      if (!threw) {
        EXPECT_TRUE(*target == expected) << "m = " << m << ": " << shown(*target);
      }
      completed_without_failure = !failed;
      if (!failed) {
        EXPECT_FALSE(threw) << "m = " << m;
      }
    }
    EXPECT_TRUE(completed_without_failure);
  }
}

INSTANTIATE_TEST_SUITE_P(Helpers, SourceInTarget, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.id); });

}  // namespace
