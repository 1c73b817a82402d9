// The model-family rule of the launch-time convergence and the written forms of its log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/convergence.hpp"

namespace tallowfinch::models {
namespace {

// The family is the text before the first colon, with only ASCII letters lower-cased. A tag with
// no colon is its own family, and an empty tag gives an empty family.
TEST(ModelFamily, TextBeforeTheColonInLowerCase) {
  EXPECT_EQ(model_family("llama3.2:3b"), "llama3.2");
  EXPECT_EQ(model_family("Llama3.2:3b"), "llama3.2");
  EXPECT_EQ(model_family("qwen2.5:7b"), "qwen2.5");
  EXPECT_EQ(model_family("nomic-embed-text"), "nomic-embed-text");
  EXPECT_EQ(model_family("A:b:c"), "a");
  EXPECT_EQ(model_family("ÄB"), "Äb");  // only ASCII letters change
  EXPECT_EQ(model_family(""), "");
}

// The qwen2.5:1.5b tag is suggested only when three things hold. The lower-cased tags must name
// fewer than two families, none of them may be qwen2.5, and the free disk must be at least 6.0. So
// 5.9, a negative figure and NaN all refuse it, and differently cased tags of one family count
// once.
TEST(ConvergeModelFamilies, AddsASecondFamilyOnlyWhenOneIsMissingAndDiskAllows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<std::string> tags;
    double free_disk;
    std::optional<std::string> expected;
  } cases[] = {
      {{"llama3.2:3b", "llama3.2:1b"}, 50, "qwen2.5:1.5b"},
      {{"llama3.2:3b", "nomic-embed-text"}, 50, std::nullopt},
      {{"qwen2.5:7b"}, 50, std::nullopt},
      {{}, 50, "qwen2.5:1.5b"},
      {{"llama3.2:3b"}, 5.9, std::nullopt},
      {{"llama3.2:3b"}, 6.0, "qwen2.5:1.5b"},
      {{"llama3.2:3b"}, 1000, "qwen2.5:1.5b"},
      {{"llama3.2:3b"}, nan, std::nullopt},
      {{"llama3.2:3b"}, -3, std::nullopt},
      {{"Llama3.2:3b", "llama3.2:1b"}, 50, "qwen2.5:1.5b"},
      {{"Qwen2.5:7b"}, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(converge_model_families(c.tags, c.free_disk), c.expected)
        << ::testing::PrintToString(c.tags) << " " << c.free_disk;
  }
}

// written_list keeps order and duplicates and escapes quotes and backslashes; written_set sorts
// its items and uses braces instead of brackets.
TEST(WrittenForms, ListsAndSetsQuoteEachItem) {
  EXPECT_EQ(written_list({}), "[]");
  EXPECT_EQ(written_list({"llama3.2", "llama3.2"}), R"(["llama3.2", "llama3.2"])");
  EXPECT_EQ(written_list({R"(a"b\c)"}), R"(["a\"b\\c"])");
  EXPECT_EQ(written_set({"qwen2.5", "llama3.2"}), R"({"llama3.2", "qwen2.5"})");
  EXPECT_EQ(written_set({}), "{}");
}

}  // namespace
}  // namespace tallowfinch::models
