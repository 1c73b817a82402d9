// Environment variables set for one test come back as they were, set or unset.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "tf/testing/env.hpp"

namespace {

std::optional<std::string> get(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, PutsBackTheFirstValueOfEachVariable) {
  ::setenv("TF_SUPPORT_SET", "before", 1);
  ::unsetenv("TF_SUPPORT_UNSET");
  {
    tf::testing::ScopedEnv env;
    env.set("TF_SUPPORT_SET", std::nullopt);
    EXPECT_EQ(get("TF_SUPPORT_SET"), std::nullopt);
    env.set("TF_SUPPORT_SET", "second");  // a later set does not replace what is put back
    EXPECT_EQ(get("TF_SUPPORT_SET"), "second");
    env.set("TF_SUPPORT_UNSET", "");
    EXPECT_EQ(get("TF_SUPPORT_UNSET"), "");
  }
  EXPECT_EQ(get("TF_SUPPORT_SET"), "before");
  EXPECT_EQ(get("TF_SUPPORT_UNSET"), std::nullopt);
  ::unsetenv("TF_SUPPORT_SET");
}

}  // namespace
