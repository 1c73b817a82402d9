// Host capacity, hardware profile and assessment records: golden texts in both forms,
// read-back, and their reading errors.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "nightweave_core/hardware_profile.hpp"
#include "nightweave_core/model_manager/host_capacity.hpp"
#include "tf/testing/records.hpp"

namespace {

using namespace tf::testing;
using nightweave_core::assessment::AssessmentResult;
using nightweave_core::assessment::GpuInfo;
using nightweave_core::assessment::HardwareProfile;
using nightweave_core::model_manager::probe::GpuClass;
using nightweave_core::model_manager::probe::GpuDevice;
using nightweave_core::model_manager::probe::HostCapacity;
using nightweave_core::model_manager::recommend::HardwareTier;
using nightweave_core::model_manager::recommend::Recommendation;
using nightweave_core::model_manager::recommend::RecommendedModel;
using tf::json::to_json_text;

// The reference host record for the golden texts. gpu_count and total_vram_gb are set by hand
// here, not derived from gpus.
HostCapacity mac() {
  return HostCapacity{.os = "macos",
                      .cpu_cores = 8,
                      .total_ram_gb = 16.0,
                      .free_disk_gb = 120.5,
                      .gpu_class = GpuClass::apple_metal,
                      .gpu_count = 1,
                      .total_vram_gb = 0.0,
                      .gpus = {GpuDevice{"Apple Silicon", 0.0}}};
}

// The declaration-order form writes floats with a decimal point (16.0, 0.0), cpu_cores and
// gpu_count as integers, and gpu_class as its bare variant text.
constexpr const char* kMacText =
    R"({"os":"macos","cpu_cores":8,"total_ram_gb":16.0,"free_disk_gb":120.5,"gpu_class":"apple_metal",)"
    R"("gpu_count":1,"total_vram_gb":0.0,"gpus":[{"name":"Apple Silicon","vram_gb":0.0}]})";
// The sorted-key form of the same record; the nested device keys name and vram_gb are already in
// ascending order.
constexpr const char* kMacValue =
    R"({"cpu_cores":8,"free_disk_gb":120.5,"gpu_class":"apple_metal","gpu_count":1,)"
    R"("gpus":[{"name":"Apple Silicon","vram_gb":0.0}],"os":"macos","total_ram_gb":16.0,"total_vram_gb":0.0})";

// ---- HostCapacity, GpuDevice, GpuClass ---------------------------------------------------------

TEST(HostCapacityJson, GoldenFormsAndReadBack) {
  EXPECT_EQ(to_json_text(mac()), kMacText);
  EXPECT_EQ(value_text(mac()), kMacValue);
  EXPECT_EQ(read_ok<HostCapacity>(kMacText), mac());
  EXPECT_EQ(read_ok<HostCapacity>(kMacValue), mac());

  // A larger record whose floats take other written shapes: 1e16 is written as 1e+16, 23.999999
  // keeps every digit, and the quotes inside the first name are escaped.
  HostCapacity pc{.os = "linux",
                  .cpu_cores = 32,
                  .total_ram_gb = 62.5,
                  .free_disk_gb = 1e16,
                  .gpu_class = GpuClass::nvidia_cuda,
                  .gpu_count = 2,
                  .total_vram_gb = 48.0,
                  .gpus = {GpuDevice{"GPU \"A\"", 24.0}, GpuDevice{"B", 23.999999}}};
  const char* pc_text =
      R"({"os":"linux","cpu_cores":32,"total_ram_gb":62.5,"free_disk_gb":1e+16,"gpu_class":"nvidia_cuda",)"
      R"("gpu_count":2,"total_vram_gb":48.0,"gpus":[{"name":"GPU \"A\"","vram_gb":24.0},{"name":"B","vram_gb":23.999999}]})";
  EXPECT_EQ(to_json_text(pc), pc_text);
  EXPECT_EQ(read_ok<HostCapacity>(pc_text), pc);
  EXPECT_EQ(read_ok<HostCapacity>(value_text(pc)), pc);
}

// Keys may come in any order, and unknown keys are skipped, including OS, because keys are matched
// case-sensitively. Integers are accepted for floats, a device may use its array form, and the
// class may be a single-key map with a null value. Writing back gives the canonical kMacText.
TEST(HostCapacityJson, AnyKeyOrderUnknownKeysIntegersForFloatsAndArrayForms) {
  auto shuffled = read_ok<HostCapacity>(
      R"({"gpus":[["Apple Silicon",0]],"x":{"y":1},"total_vram_gb":0,"gpu_count":1,"gpu_class":{"apple_metal":null},)"
      R"("free_disk_gb":120.5,"total_ram_gb":16,"cpu_cores":8,"os":"macos","OS":3})");
  EXPECT_EQ(shuffled, mac());
  EXPECT_EQ(to_json_text(shuffled), kMacText);

  // The array form is positional in declaration order: os, cpu_cores, total_ram_gb, free_disk_gb,
  // gpu_class, gpu_count, total_vram_gb, gpus.
  auto from_array = read_ok<HostCapacity>(R"(["macos",8,16.0,100.0,"apple_metal",1,0.0,[]])");
  EXPECT_EQ(from_array.free_disk_gb, 100.0);
  EXPECT_TRUE(from_array.gpus.empty());
  EXPECT_EQ(from_array.gpu_count, 1u);  // not compared with the list
}

// NaN and both infinities are written as null in both forms, and null is refused where an f64 is
// expected, so such a record cannot be read back.
TEST(HostCapacityJson, NonFiniteFloatIsWrittenAsNullAndDoesNotReadBack) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    HostCapacity h = mac();
    h.free_disk_gb = bad;
    const std::string text = to_json_text(h);
    EXPECT_NE(text.find(R"("free_disk_gb":null)"), std::string::npos) << text;
    EXPECT_NE(value_text(h).find(R"("free_disk_gb":null)"), std::string::npos);
    EXPECT_EQ(read_error<HostCapacity>(text), "invalid type: null, expected f64");
  }
}

// Values that are present are checked before missing fields are reported, so a wrong cpu_cores
// wins over the missing os. Missing fields are named in declaration order, so gpus, the last
// field, is reported only when the rest are there. u32 fields refuse floats, negatives and values
// from 2^32 up. In "[1]" the first position is os, hence "expected a string".
TEST(HostCapacityJson, ReadingErrors) {
  const ErrorCase cases[] = {
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"7", "invalid type: integer `7`, expected struct HostCapacity"},
      {"{}", "missing field `os`"},
      {R"({"cpu_cores":8,"total_ram_gb":16})", "missing field `os`"},
      {R"({"os":"macos","cpu_cores":8,"total_ram_gb":16,"free_disk_gb":1,"gpu_class":"amd","gpu_count":0,"total_vram_gb":0})",
       "missing field `gpus`"},
      {R"({"cpu_cores":8.0})", "invalid type: floating point `8.0`, expected u32"},
      {R"({"cpu_cores":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"cpu_cores":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"gpu_count":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected u32"},
      {R"({"total_ram_gb":"16"})", "invalid type: string \"16\", expected f64"},
      {R"({"total_vram_gb":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"gpus":null})", "invalid type: null, expected a sequence"},
      {R"({"gpus":{}})", "invalid type: map, expected a sequence"},
      // one bad element fails the record; nested errors pass through
      {R"({"gpus":[{"name":"a","vram_gb":1},{"name":"b"}]})", "missing field `vram_gb`"},
      {R"({"gpus":[["a"]]})", "invalid length 1, expected struct GpuDevice with 2 elements"},
      {R"({"gpus":[["a",1,2]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"gpus":["a"]})", "invalid type: string \"a\", expected struct GpuDevice"},
      // the GPU class
      {R"({"gpu_class":"Apple_Metal"})",
       "unknown variant `Apple_Metal`, expected one of `none`, `apple_metal`, `nvidia_cuda`, `amd`, `cpu_only`"},
      {R"({"gpu_class":{"amd":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"gpu_class":{"amd":null,"none":null}})", "invalid value: map, expected map with a single key"},
      {R"({"gpu_class":{}})", "invalid value: map, expected map with a single key"},
      {R"({"gpu_class":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"gpu_class":null})", "invalid type: null, expected string or map"},
      {R"({"gpu_class":["amd"]})", "invalid type: sequence, expected string or map"},
      // array forms
      {R"(["macos",8,16.0,100.0,"apple_metal",1,0.0])",
       "invalid length 7, expected struct HostCapacity with 8 elements"},
      {R"(["macos",8,16.0,100.0,"apple_metal",1,0.0,[],null])", "invalid length 9, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct HostCapacity with 8 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<HostCapacity>(c.json), c.expected) << c.json;
}

// Each class is given with its text, plus the list an unknown variant must show; texts match
// case-sensitively, as the Apple_Metal reading error shows.
TEST(GpuClassJson, EveryText) {
  expect_enum_texts<GpuClass>({{GpuClass::none, "none"},
                               {GpuClass::apple_metal, "apple_metal"},
                               {GpuClass::nvidia_cuda, "nvidia_cuda"},
                               {GpuClass::amd, "amd"},
                               {GpuClass::cpu_only, "cpu_only"}},
                              "one of `none`, `apple_metal`, `nvidia_cuda`, `amd`, `cpu_only`");
}

// ---- HardwareProfile, GpuInfo, AssessmentResult ------------------------------------------------

HardwareProfile mac_profile() {
  // The profile that matches mac(): whole-GB u32 figures and no bench score.
  return HardwareProfile{
      .os = "macos", .cpu_cores = 8, .ram_gb = 16, .gpus = {GpuInfo{"Apple Silicon", 0}}, .bench_score = {}};
}

// ram_gb and vram_gb are integers here and are written without a decimal point. The empty
// bench_score is written as null rather than left out.
constexpr const char* kProfileText =
    R"({"os":"macos","cpu_cores":8,"ram_gb":16,"gpus":[{"name":"Apple Silicon","vram_gb":0}],"bench_score":null})";
constexpr const char* kProfileValue =
    R"({"bench_score":null,"cpu_cores":8,"gpus":[{"name":"Apple Silicon","vram_gb":0}],"os":"macos","ram_gb":16})";

// A one-model T1 recommendation used inside the assessment record.
Recommendation small_recommendation() {
  return Recommendation{.tier = HardwareTier::T1,
                        .warm_set = {RecommendedModel{"llama3.2:3b", 2.0, "write"}},
                        .optional_set = {},
                        .total_download_gb = 2.0};
}

// The assessment nests mac_profile(), mac() and small_recommendation(), so its golden texts are
// built from theirs.
AssessmentResult assessment() {
  return AssessmentResult{.profile = mac_profile(),
                          .served_models = {"llama3.2:3b"},
                          .starter_model = "llama3.2:3b",
                          .ollama_installed = true,
                          .model_class = "T1",
                          .host_capacity = mac(),
                          .recommendation = small_recommendation()};
}

const std::string kRecommendationText =
    R"({"tier":"T1","warm_set":[{"id":"llama3.2:3b","download_size_gb":2.0,"role_hint":"write"}],"optional_set":[],"total_download_gb":2.0})";
const std::string kRecommendationValue =
    R"({"optional_set":[],"tier":"T1","total_download_gb":2.0,"warm_set":[{"download_size_gb":2.0,"id":"llama3.2:3b","role_hint":"write"}]})";
// Nested records are written exactly as they are written alone, so joining their texts gives the
// whole declaration-order text.
const std::string kAssessmentText = std::string(R"({"profile":)") + kProfileText +
                                    R"(,"served_models":["llama3.2:3b"],"starter_model":"llama3.2:3b",)"
                                    R"("ollama_installed":true,"model_class":"T1","host_capacity":)" +
                                    kMacText + R"(,"recommendation":)" + kRecommendationText + "}";
// In the sorted form the top-level keys run from host_capacity to starter_model, and each nested
// record uses its own sorted form.
const std::string kAssessmentValue = std::string(R"({"host_capacity":)") + kMacValue +
                                     R"(,"model_class":"T1","ollama_installed":true,"profile":)" + kProfileValue +
                                     R"(,"recommendation":)" + kRecommendationValue +
                                     R"(,"served_models":["llama3.2:3b"],"starter_model":"llama3.2:3b"})";

TEST(HardwareProfileJson, GoldenFormsAndReadBack) {
  EXPECT_EQ(to_json_text(mac_profile()), kProfileText);
  EXPECT_EQ(value_text(mac_profile()), kProfileValue);
  EXPECT_EQ(read_ok<HardwareProfile>(kProfileText), mac_profile());
  EXPECT_EQ(read_ok<HardwareProfile>(kProfileValue), mac_profile());

  HardwareProfile scored = mac_profile();
  // A bench score of 3.0 is written with its decimal point where null stood before.
  scored.bench_score = 3.0;
  EXPECT_EQ(
      to_json_text(scored),
      R"({"os":"macos","cpu_cores":8,"ram_gb":16,"gpus":[{"name":"Apple Silicon","vram_gb":0}],"bench_score":3.0})");
  EXPECT_EQ(read_ok<HardwareProfile>(to_json_text(scored)), scored);

  // A missing score and a null score read alike; a whole score reads as a float.
  EXPECT_EQ(read_ok<HardwareProfile>(R"({"os":"macos","cpu_cores":8,"ram_gb":16,"gpus":[["Apple Silicon",0]]})"),
            mac_profile());
  // The array form has five positions, with null for no score; an integer 3 in the last position
  // reads as the float 3.0.
  EXPECT_EQ(read_ok<HardwareProfile>(R"(["macos",8,16,[{"name":"Apple Silicon","vram_gb":0}],null])"), mac_profile());
  EXPECT_EQ(read_ok<HardwareProfile>(R"(["macos",8,16,[{"name":"Apple Silicon","vram_gb":0}],3])"), scored);
}

TEST(AssessmentResultJson, GoldenFormsAndReadBack) {
  EXPECT_EQ(to_json_text(assessment()), kAssessmentText);
  EXPECT_EQ(value_text(assessment()), kAssessmentValue);
  EXPECT_EQ(read_ok<AssessmentResult>(kAssessmentText), assessment());
  EXPECT_EQ(read_ok<AssessmentResult>(kAssessmentValue), assessment());

  // A model class that names no tier is taken as it stands.
  AssessmentResult odd = assessment();
  // model_class is free text and served_models may be empty; both survive a write and a read.
  odd.model_class = "T9-custom";
  odd.served_models.clear();
  EXPECT_EQ(read_ok<AssessmentResult>(to_json_text(odd)), odd);

  // The array form, with nested records in their own array forms.
  const std::string as_array =
      std::string(R"([["macos",8,16,[["Apple Silicon",0]],null],["llama3.2:3b"],)") +
      R"("llama3.2:3b",true,"T1",["macos",8,16,120.5,"apple_metal",1,0,[["Apple Silicon",0]]],)" +
      R"(["T1",[["llama3.2:3b",2,"write"]],[],2]])";
  // The seven positions are profile, served_models, starter_model, ollama_installed, model_class,
  // host_capacity and recommendation. Nested integers such as 16 and 2 read as floats where floats
  // are expected.
  EXPECT_EQ(read_ok<AssessmentResult>(as_array), assessment());
}

// ram_gb is a u32 in the profile, so 16.5 is refused even though HostCapacity takes a float RAM
// figure; bench_score accepts numbers only.
TEST(HardwareProfileJson, ReadingErrors) {
  const ErrorCase profile_cases[] = {
      {R"(["macos",8,16,[]])", "invalid length 4, expected struct HardwareProfile with 5 elements"},
      {R"(["macos",8,16,[],null,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"os":"macos","cpu_cores":8,"ram_gb":16.5,"gpus":[]})", "invalid type: floating point `16.5`, expected u32"},
      {R"({"os":"macos","cpu_cores":8,"ram_gb":16})", "missing field `gpus`"},
      {R"({"bench_score":"fast"})", "invalid type: string \"fast\", expected f64"},
      {R"({"gpus":null})", "invalid type: null, expected a sequence"},
      {"false", "invalid type: boolean `false`, expected struct HardwareProfile"},
  };
  for (const auto& c : profile_cases) EXPECT_EQ(read_error<HardwareProfile>(c.json), c.expected) << c.json;

  // GpuInfo holds vram_gb as a u32, unlike GpuDevice, so 8.0 and -8 are refused while 8 reads.
  const ErrorCase gpu_cases[] = {
      {R"({"name":"g","vram_gb":8.0})", "invalid type: floating point `8.0`, expected u32"},
      {R"({"name":"g","vram_gb":-8})", "invalid value: integer `-8`, expected u32"},
      {R"({"vram_gb":8})", "missing field `name`"},
      {R"(["g"])", "invalid length 1, expected struct GpuInfo with 2 elements"},
      {R"(["g",8,8])", "invalid length 3, expected fewer elements in array"},
      {R"("g")", "invalid type: string \"g\", expected struct GpuInfo"},
  };
  for (const auto& c : gpu_cases) EXPECT_EQ(read_error<GpuInfo>(c.json), c.expected) << c.json;
  EXPECT_EQ(read_ok<GpuInfo>(R"({"name":"g","vram_gb":8})"), (GpuInfo{"g", 8}));
}

TEST(AssessmentResultJson, ReadingErrors) {
  // without erases the given keys from the JSON value of assessment() and writes the rest back as
  // text.
  auto without = [](std::initializer_list<const char*> keys) {
    tf::json::Value v = tf::json::to_json_value(assessment());
    for (const char* k : keys) v.erase(k);
    return tf::json::to_text(v);
  };
  // with replaces one key's value in that same JSON value before writing it.
  auto with = [](const char* key, const char* value) {
    tf::json::Value v = tf::json::to_json_value(assessment());
    v[key] = j(value);
    return tf::json::to_text(v);
  };
  // When several fields are missing, the first in declaration order is named: profile before
  // recommendation, starter_model before host_capacity. In the array form, elements are read
  // before an overlong length is reported, so eight integers fail on the first element.
  struct Case {
    std::string json;
    const char* expected;
  } cases[] = {
      {without({"recommendation"}), "missing field `recommendation`"},
      {without({"profile", "recommendation"}), "missing field `profile`"},
      {without({"starter_model", "host_capacity"}), "missing field `starter_model`"},
      {with("served_models", "[\"a\",1]"), "invalid type: integer `1`, expected a string"},
      {with("served_models", "null"), "invalid type: null, expected a sequence"},
      {with("ollama_installed", "\"yes\""), "invalid type: string \"yes\", expected a boolean"},
      {with("model_class", "2"), "invalid type: integer `2`, expected a string"},
      // nested errors pass through unchanged
      {with("profile", R"({"os":"macos"})"), "missing field `cpu_cores`"},
      {with("host_capacity", "null"), "invalid type: null, expected struct HostCapacity"},
      {with("recommendation", R"(["T5",[],[],0])"),
       "unknown variant `T5`, expected one of `T0`, `T1`, `T2`, `T3`, `T4`"},
      {with("profile", "1"), "invalid type: integer `1`, expected struct HardwareProfile"},
      {"[]", "invalid length 0, expected struct AssessmentResult with 7 elements"},
      {"[1,2,3,4,5,6,7,8]", "invalid type: integer `1`, expected struct HardwareProfile"},
      {"0", "invalid type: integer `0`, expected struct AssessmentResult"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<AssessmentResult>(c.json), c.expected) << c.json;

  // The keys are taken in ascending order: host_capacity fails before profile.
  tf::json::Value both_bad = tf::json::to_json_value(assessment());
  both_bad["profile"] = 1;
  both_bad["host_capacity"] = 2;
  EXPECT_EQ(read_error<AssessmentResult>(tf::json::to_text(both_bad)),
            "invalid type: integer `2`, expected struct HostCapacity");

  // The first seven positions are valid, so only the eighth, extra element raises the length
  // error.
  const std::string too_long =
      std::string("[") + kProfileText + R"(,[],"s",true,"T1",)" + kMacText + "," + kRecommendationText + ",null]";
  EXPECT_EQ(read_error<AssessmentResult>(too_long), "invalid length 8, expected fewer elements in array");
}

}  // namespace
