// The propagation helpers: the error reaches the caller converted to its error type, the
// expression runs once, a value is moved out (a move-only one too), a named result is left intact,
// and the helpers nest inside an unbraced if/else without taking its else.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tf/result.hpp"

namespace {

// Explicit construction from std::string that adds "wide: ". The prefix in the expected errors
// shows that the macros convert each std::string error through this constructor.
struct Wide {
  std::string text;
  explicit Wide(std::string t) : text("wide: " + std::move(t)) {}
};

// made counts every call, so the test sees how many expressions ran. next returns a pointer to the
// count at its call, so the first value is 1.
struct Calls {
  int made = 0;
  tf::Result<std::unique_ptr<int>, std::string> next(bool fail) {
    ++made;
    if (fail) return tf::err(std::string("no value"));
    return std::make_unique<int>(made);
  }
  tf::Status<std::string> check(bool fail) {
    ++made;
    if (fail) return tf::err(std::string("check failed"));
    return tf::Unit{};
  }
};

// Three steps, each returning at its error. The third assigns into an already declared variable,
// and its expression still calls next once, counted, before mapping to 10 or "late". With no
// failure the result is 1 + 10 = 11.
tf::Result<int, Wide> sum_of_two(Calls& calls, bool fail_first, bool fail_check, bool fail_second) {
  TF_ASSIGN_OR_RETURN(const std::unique_ptr<int> first, calls.next(fail_first));
  TF_RETURN_IF_ERROR(calls.check(fail_check));
  int second = 0;
  TF_ASSIGN_OR_RETURN(second, calls.next(fail_second).ok()
                                  ? tf::Result<int, std::string>(10)
                                  : tf::Result<int, std::string>(tf::err(std::string("late"))));
  return *first + second;
}

TEST(Propagation, ReturnsTheFirstErrorConvertedAndRunsEachExpressionOnce) {
  struct Case {
    const char* name;
    bool fail_first, fail_check, fail_second;
    const char* error;  // nullptr: succeeds
    int calls;
  };
  // The call counts show a failing step stops the ones after it: the first failing gives 1 call,
  // the check failing gives 2.
  const Case cases[] = {
      {"all pass", false, false, false, nullptr, 3},
      {"first fails", true, false, false, "wide: no value", 1},
      {"check fails", false, true, false, "wide: check failed", 2},
      {"second fails", false, false, true, "wide: late", 3},
  };
  for (const Case& c : cases) {
    Calls calls;
    auto r = sum_of_two(calls, c.fail_first, c.fail_check, c.fail_second);
    EXPECT_EQ(calls.made, c.calls) << c.name;
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, 1 + 10) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
}

tf::Status<std::string> pass_on(const tf::Result<int, std::string>& named) {
  TF_RETURN_IF_ERROR(named);
  return tf::Unit{};
}

TEST(Propagation, LeavesANamedResultIntact) {
  const tf::Result<int, std::string> named = tf::err(std::string("kept"));
  auto r = pass_on(named);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "kept");
  EXPECT_EQ(named.error(), "kept");
}

// An unbraced if whose body is the macro. If the macro expanded to a bare if, this else would bind
// to it, and take=false would not reach "else branch".
tf::Result<std::string, std::string> branch(bool take, bool fail) {
  Calls calls;
  if (take) TF_RETURN_IF_ERROR(calls.check(fail));
  else return std::string("else branch");
  return std::string("after");
}

TEST(Propagation, KeepsAnEnclosingIfElseIntact) {
  EXPECT_EQ(*branch(false, false), "else branch");
  EXPECT_EQ(*branch(true, false), "after");
  EXPECT_EQ(branch(true, true).error(), "check failed");
}

}  // namespace
