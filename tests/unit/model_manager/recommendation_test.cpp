// Recommendation records: golden texts in both forms, read-back, the tier's texts and the
// reading errors.
#include <gtest/gtest.h>

#include "nightweave_core/model_manager/recommendation.hpp"
#include "tf/testing/records.hpp"

namespace {

using namespace tf::testing;
using nightweave_core::model_manager::recommend::hardware_tier_name;
using nightweave_core::model_manager::recommend::HardwareTier;
using nightweave_core::model_manager::recommend::Recommendation;
using nightweave_core::model_manager::recommend::RecommendedModel;
using tf::json::to_json_text;

// The T2 record that both golden texts must match. Its total of 5.3 equals 0.3 + 5.0, but the
// reader never checks that sum, as the odd record read at the end of GoldenFormsAndReadBack shows.
Recommendation t2() {
  return Recommendation{
      .tier = HardwareTier::T2,
      .warm_set = {RecommendedModel{"nomic-embed-text", 0.3, "embed"}, RecommendedModel{"granite4.1:8b", 5.0, "write"}},
      .optional_set = {},
      .total_download_gb = 5.3};
}

// The to_json_text form writes keys in the declaration order of the fields (tier, warm_set,
// optional_set, total_download_gb). The tier is a bare string, and whole floats such as 5.0 keep
// their decimal point.
constexpr const char* kT2Text =
    R"({"tier":"T2","warm_set":[{"id":"nomic-embed-text","download_size_gb":0.3,"role_hint":"embed"},)"
    R"({"id":"granite4.1:8b","download_size_gb":5.0,"role_hint":"write"}],"optional_set":[],"total_download_gb":5.3})";
// The value_text form of the same record sorts keys ascending at every level, so inside each model
// object download_size_gb comes before id and role_hint.
constexpr const char* kT2Value = R"({"optional_set":[],"tier":"T2","total_download_gb":5.3,"warm_set":[)"
                                 R"({"download_size_gb":0.3,"id":"nomic-embed-text","role_hint":"embed"},)"
                                 R"({"download_size_gb":5.0,"id":"granite4.1:8b","role_hint":"write"}]})";

TEST(RecommendationJson, GoldenFormsAndReadBack) {
  EXPECT_EQ(to_json_text(t2()), kT2Text);
  EXPECT_EQ(value_text(t2()), kT2Value);
  // Either form reads back to the same record, so the reader does not depend on key order.
  EXPECT_EQ(read_ok<Recommendation>(kT2Text), t2());
  EXPECT_EQ(read_ok<Recommendation>(kT2Value), t2());

  // Empty sets and a zero total read and write back unchanged.
  Recommendation empty{.tier = HardwareTier::T0, .warm_set = {}, .optional_set = {}, .total_download_gb = 0.0};
  // The zero total is written as 0.0, not 0, and the empty sets as empty arrays.
  const char* empty_text = R"({"tier":"T0","warm_set":[],"optional_set":[],"total_download_gb":0.0})";
  EXPECT_EQ(to_json_text(empty), empty_text);
  EXPECT_EQ(value_text(empty), R"({"optional_set":[],"tier":"T0","total_download_gb":0.0,"warm_set":[]})");
  EXPECT_EQ(read_ok<Recommendation>(empty_text), empty);

  // Taken unchanged: the total is not recomputed and the ids are not checked.
  auto odd = read_ok<Recommendation>(
      R"({"tier":"T4","warm_set":[["no-such-model",5,"judge"]],"optional_set":[{"id":"x","download_size_gb":1e-7,"role_hint":""}],"total_download_gb":99})");
  // The warm_set element uses the three-element array form with an integer size. The total of 99
  // is kept even though the sizes add to 5.0000001.
  EXPECT_EQ(odd.total_download_gb, 99.0);
  // Writing back turns the array element into the object form and the integers 5 and 99 into 5.0
  // and 99.0, while 1e-7 keeps its exponent form and the empty role hint stays empty.
  EXPECT_EQ(to_json_text(odd),
            R"({"tier":"T4","warm_set":[{"id":"no-such-model","download_size_gb":5.0,"role_hint":"judge"}],)"
            R"("optional_set":[{"id":"x","download_size_gb":1e-7,"role_hint":""}],"total_download_gb":99.0})");
}

// The array form is positional (id, download_size_gb, role_hint), the same order the object form
// is written in.
TEST(RecommendedModelJson, ArrayFormReadsLikeTheObjectForm) {
  const RecommendedModel phi{"phi3:mini", 2.3, "ideate"};
  EXPECT_EQ(to_json_text(phi), R"({"id":"phi3:mini","download_size_gb":2.3,"role_hint":"ideate"})");
  EXPECT_EQ(value_text(phi), R"({"download_size_gb":2.3,"id":"phi3:mini","role_hint":"ideate"})");
  EXPECT_EQ(read_ok<RecommendedModel>(R"(["phi3:mini", 2.3, "ideate"])"), phi);
  EXPECT_EQ(read_ok<RecommendedModel>(R"({"role_hint":"ideate","id":"phi3:mini","download_size_gb":2.3})"), phi);
  // An integer size is accepted where a float is expected, and it is written back as 5.0.
  EXPECT_EQ(read_ok<RecommendedModel>(R"({"id":"m","download_size_gb":5,"role_hint":"r"})").download_size_gb, 5.0);
  EXPECT_EQ(to_json_text(read_ok<RecommendedModel>(R"({"id":"m","download_size_gb":5,"role_hint":"r"})")),
            R"({"id":"m","download_size_gb":5.0,"role_hint":"r"})");
}

// Each reading reports one error only. A bad value that is present is reported before any missing
// field: the lone wrong tier wins over the missing warm_set. Missing fields are named in
// declaration order, so tier comes before warm_set. A tier may be a string or a single-key map
// whose value is null. Errors inside a model pass through unchanged, and array forms of the wrong
// length name either the needed count or "fewer elements".
TEST(RecommendationJson, ReadingErrors) {
  const ErrorCase cases[] = {
      {R"({"tier":"T2","warm_set":[],"total_download_gb":0})", "missing field `optional_set`"},
      {R"({"optional_set":[],"total_download_gb":0})", "missing field `tier`"},
      {R"({"tier":"T2","warm_set":[],"optional_set":[]})", "missing field `total_download_gb`"},
      {R"({"tier":"t2"})", "unknown variant `t2`, expected one of `T0`, `T1`, `T2`, `T3`, `T4`"},
      {R"({"tier":"T5"})", "unknown variant `T5`, expected one of `T0`, `T1`, `T2`, `T3`, `T4`"},
      {R"({"tier":4})", "invalid type: integer `4`, expected string or map"},
      {R"({"tier":{"T4":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"tier":{}})", "invalid value: map, expected map with a single key"},
      {R"({"warm_set":null})", "invalid type: null, expected a sequence"},
      {R"({"optional_set":[{"id":"a","download_size_gb":1}]})", "missing field `role_hint`"},
      {R"({"optional_set":[["phi3:mini",2.3]]})", "invalid length 2, expected struct RecommendedModel with 3 elements"},
      {R"({"optional_set":[["phi3:mini",2.3,"x",0]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"optional_set":[1]})", "invalid type: integer `1`, expected struct RecommendedModel"},
      {R"({"total_download_gb":"5.3"})", "invalid type: string \"5.3\", expected f64"},
      {R"(["T2",[],[]])", "invalid length 3, expected struct Recommendation with 4 elements"},
      {R"(["T2",[],[],0,0])", "invalid length 5, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Recommendation"},
  };
  // The JSON text is streamed after a failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(read_error<Recommendation>(c.json), c.expected) << c.json;

  // The same rules apply to a model read on its own; a null size is a type error, not a missing
  // field.
  const ErrorCase model_cases[] = {
      {R"({"download_size_gb":1,"role_hint":"r"})", "missing field `id`"},
      {R"({"id":"a","role_hint":"r"})", "missing field `download_size_gb`"},
      {R"({"id":"a","download_size_gb":null,"role_hint":"r"})", "invalid type: null, expected f64"},
      {R"(["phi3:mini",2.3])", "invalid length 2, expected struct RecommendedModel with 3 elements"},
      {"\"phi3:mini\"", "invalid type: string \"phi3:mini\", expected struct RecommendedModel"},
  };
  for (const auto& c : model_cases) EXPECT_EQ(read_error<RecommendedModel>(c.json), c.expected) << c.json;
}

// expect_enum_texts gets each tier with its written text, plus the list that an unknown-variant
// error must show, in this order.
TEST(HardwareTierJson, EveryTextAndOrder) {
  expect_enum_texts<HardwareTier>({{HardwareTier::T0, "T0"},
                                   {HardwareTier::T1, "T1"},
                                   {HardwareTier::T2, "T2"},
                                   {HardwareTier::T3, "T3"},
                                   {HardwareTier::T4, "T4"}},
                                  "one of `T0`, `T1`, `T2`, `T3`, `T4`");
  EXPECT_EQ(hardware_tier_name(HardwareTier::T3), "T3");
  // Tiers compare by their underlying value; T0 is lowest and T4 has the value 4.
  EXPECT_LT(HardwareTier::T0, HardwareTier::T4);
  EXPECT_EQ(static_cast<int>(HardwareTier::T4), 4);
}

}  // namespace
