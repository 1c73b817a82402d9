#pragma once
// Names for the cases of a value-parameterised test, so that a result line says which case it is
// instead of printing the parameter's raw bytes.
//
//   INSTANTIATE_TEST_SUITE_P(Payloads, ReadingOptions, ::testing::Values(...),
//                            tf::testing::NameBy<&ReadCase::payload>{});
//   // Payloads/ReadingOptions.GivesTheRecord/3_top_k_40

#include <cstddef>
#include <string>
#include <string_view>

namespace tf::testing {

// The case's index, then the ASCII letters and digits of the text with every other run of bytes
// as one '_' ("-" as "minus"), cut to a readable length. The index keeps names unique.
std::string case_name(std::size_t index, std::string_view text);

// A name generator for INSTANTIATE_TEST_SUITE_P naming each case by one of its text members.
template <auto Member>
struct NameBy {
  template <class Info>
  std::string operator()(const Info& info) const {
    return case_name(info.index, info.param.*Member);
  }
};

}  // namespace tf::testing
