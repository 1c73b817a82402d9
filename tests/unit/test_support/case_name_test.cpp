/*
 * Checks that case_name builds a test name from the case index followed by the words of its text
 * joined by underscores, and that NameBy builds the same name from one member of a gtest
 * parameter.
 */
#include "tf/testing/case_name.hpp"

#include <gtest/gtest.h>

namespace tf::testing {
namespace {

TEST(CaseName, IndexThenTheWordsOfTheText) {
  struct Case {
    std::size_t index;
    const char* text;
    const char* name;
  } cases[] = {
      {0, R"({"top_k": 40})", "0_top_k_40"},
      {1, R"({"top_k": -5})", "1_top_k_minus_5"},
      {12, "", "12"},
      {3, "no ids, household", "3_no_ids_household"},
      {4, "\xC3\xA9t\xC3\xA9", "4_t"},
      {5, R"({"stop": ["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"]})",
       "5_stop_1_2_3_4_5_6_7_8_9_10_11_12_13_14_15_16_17"},
  };
  // The text is streamed on failure to identify the case; for example, index 1 with {"top_k": -5}
  // gives 1_top_k_minus_5, with the minus sign turned into its own word.
  for (const auto& c : cases) EXPECT_EQ(case_name(c.index, c.text), c.name) << c.text;
  const std::string long_text(200, 'a');
  // The result is capped at 60 characters, because "7_" plus 200 letters would otherwise be 202.
  EXPECT_EQ(case_name(7, long_text).size(), 60u);
}

struct Named {
  const char* label;
};

TEST(CaseName, NameByReadsTheMember) {
  ::testing::TestParamInfo<Named> info(Named{"first case"}, 2);
  // The 2 comes from the index held in TestParamInfo, and the words come from the label member
  // named in the template argument.
  EXPECT_EQ(NameBy<&Named::label>{}(info), "2_first_case");
}

}  // namespace
}  // namespace tf::testing
