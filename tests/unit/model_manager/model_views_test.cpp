// The model page views: golden texts of each reply, the percent's 32-bit number form and the
// pull state's texts.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "nightweave_core/model_manager/download_status.hpp"
#include "nightweave_core/model_manager/model_views.hpp"
#include "tf/testing/records.hpp"

namespace {

using namespace nightweave_core::model_manager;
using download::ModelDownloadStatus;
using download::ModelPullProgress;
using download::ModelPullState;
using tf::testing::expect_enum_texts;

// Every progress built here uses the model id llama3.2:3b, which the golden texts assume.
ModelPullProgress progress(ModelPullState s, std::uint64_t done, std::uint64_t total, float pct, std::string msg) {
  return ModelPullProgress{"llama3.2:3b", s, done, total, pct, std::move(msg)};
}

// Fields are written in declaration order: active, current, completed, failed, queue. An absent
// current is written as null, and empty lists as [].
TEST(ModelDownloadStatusJson, GoldenTexts) {
  struct Case {
    ModelDownloadStatus status;
    const char* text;
  } cases[] = {
      {ModelDownloadStatus{}, R"({"active":false,"current":null,"completed":[],"failed":[],"queue":[]})"},
      {ModelDownloadStatus{
           true, progress(ModelPullState::downloading, 50, 200, 25.0f, "fetching"), {}, {}, {"llama3.2:3b"}},
       R"({"active":true,"current":{"model_id":"llama3.2:3b","status":"downloading","completed":50,"total":200,)"
       R"("percent":25.0,"message":"fetching"},"completed":[],"failed":[],"queue":["llama3.2:3b"]})"},
      {ModelDownloadStatus{
           false, progress(ModelPullState::complete, 200, 200, 100.0f, "success"), {"llama3.2:3b"}, {}, {}},
       R"({"active":false,"current":{"model_id":"llama3.2:3b","status":"complete","completed":200,"total":200,)"
       R"("percent":100.0,"message":"success"},"completed":["llama3.2:3b"],"failed":[],"queue":[]})"},
      {ModelDownloadStatus{
           false, progress(ModelPullState::cancelled, 1, 3, 100.0f / 3.0f, "cancelled"), {}, {"a", "b"}, {"c"}},
       R"({"active":false,"current":{"model_id":"llama3.2:3b","status":"cancelled","completed":1,"total":3,)"
       R"("percent":33.333332,"message":"cancelled"},"completed":[],"failed":["a","b"],"queue":["c"]})"},
  };
  // The texts are compact, with no spaces after separators, so they are compared byte for byte.
  for (const auto& c : cases) EXPECT_EQ(download::write_model_download_status_json(c.status), c.text);

  // Quotes in the message are escaped as \" inside the JSON string.
  EXPECT_EQ(
      download::write_model_pull_progress_json(progress(ModelPullState::failed, 0, 0, 0.0f, "HTTP 500 \"x\"")),
      R"({"model_id":"llama3.2:3b","status":"failed","completed":0,"total":0,"percent":0.0,"message":"HTTP 500 \"x\""})");
}

TEST(ModelPullProgressJson, PercentIsWrittenFromItsOwn32BitForm) {
  struct Case {
    float percent;
    const char* text;
  } cases[] = {
      {25.0f, "25.0"},
      {100.0f / 3.0f, "33.333332"},
      {200.0f / 3.0f, "66.666664"},
      {100.0f, "100.0"},
      {0.0f, "0.0"},
      {0.1f, "0.1"},      // not 0.10000000149011612
      {150.0f, "150.0"},  // not clamped
      {5e-6f, "5e-6"},    // exponent below 1e-5
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // Writing the field alone into an object isolates its text from the rest of the record.
    tf::json::TextWriter w;
    w.begin_object();
    download::write_field_percent(w, c.percent);
    w.end_object();
    EXPECT_EQ(w.text(), std::string(R"({"percent":)") + c.text + "}") << c.text;
    // The same text must also appear inside the full record, followed by a comma because message
    // comes after percent.
    const std::string whole =
        download::write_model_pull_progress_json(progress(ModelPullState::downloading, 1, 2, c.percent, ""));
    EXPECT_NE(whole.find(std::string(R"("percent":)") + c.text + ","), std::string::npos) << whole;
  }
}

TEST(ModelPullStateJson, EveryText) {
  // Pairs each state with its JSON text and passes the expected message that lists the accepted
  // texts in order.
  expect_enum_texts<ModelPullState>({{ModelPullState::idle, "idle"},
                                     {ModelPullState::pending, "pending"},
                                     {ModelPullState::downloading, "downloading"},
                                     {ModelPullState::complete, "complete"},
                                     {ModelPullState::failed, "failed"},
                                     {ModelPullState::cancelled, "cancelled"}},
                                    "one of `idle`, `pending`, `downloading`, `complete`, `failed`, `cancelled`");
  // A state on its own is written as a quoted JSON string.
  EXPECT_EQ(download::write_model_pull_state_json(ModelPullState::cancelled), "\"cancelled\"");
  // The numeric value of cancelled is pinned at 5.
  EXPECT_EQ(static_cast<int>(ModelPullState::cancelled), 5);
}

TEST(ModelInventoryJson, GoldenTexts) {
  // An inventory item's fields are written in the order id, role_hint, download_size_gb,
  // installed.
  const ModelInventoryItem embed{"nomic-embed-text", "embed", 0.3, true};
  EXPECT_EQ(write_model_inventory_item_json(embed),
            R"({"id":"nomic-embed-text","role_hint":"embed","download_size_gb":0.3,"installed":true})");

  // The runtime unreachable: nothing installed, every row not installed.
  const ModelInventory unreachable{{},
                                   {{"nomic-embed-text", "embed", 0.3, false}, {"granite4.1:8b", "write", 5.0, false}},
                                   {{"qwen2.5:32b", "judge", 19.0, false}}};
  EXPECT_EQ(
      write_model_inventory_json(unreachable),
      R"({"installed":[],"recommended":[{"id":"nomic-embed-text","role_hint":"embed","download_size_gb":0.3,"installed":false},)"
      R"({"id":"granite4.1:8b","role_hint":"write","download_size_gb":5.0,"installed":false}],)"
      R"("optional":[{"id":"qwen2.5:32b","role_hint":"judge","download_size_gb":19.0,"installed":false}]})");

  // Installed names are written as given, including a tag such as ":latest".
  const ModelInventory some{{"nomic-embed-text:latest", "llama3.2:3b"}, {embed}, {}};
  EXPECT_EQ(write_model_inventory_json(some),
            R"({"installed":["nomic-embed-text:latest","llama3.2:3b"],"recommended":[{"id":"nomic-embed-text",)"
            R"("role_hint":"embed","download_size_gb":0.3,"installed":true}],"optional":[]})");
}

// The probe result nests the capacity and the recommendation, with gpu_class and tier written as
// their names. Its total_download_gb of 5.3 equals 0.3 + 5.0 for the two warm models.
TEST(HardwareProbeResultJson, GoldenText) {
  const HardwareProbeResult result{
      probe::HostCapacity{"macos", 8, 16.0, 120.5, probe::GpuClass::apple_metal, 1, 0.0, {{"Apple Silicon", 0.0}}},
      recommend::Recommendation{
          recommend::HardwareTier::T2, {{"nomic-embed-text", 0.3, "embed"}, {"granite4.1:8b", 5.0, "write"}}, {}, 5.3},
      false};
  EXPECT_EQ(
      write_hardware_probe_result_json(result),
      R"({"capacity":{"os":"macos","cpu_cores":8,"total_ram_gb":16.0,"free_disk_gb":120.5,"gpu_class":"apple_metal",)"
      R"("gpu_count":1,"total_vram_gb":0.0,"gpus":[{"name":"Apple Silicon","vram_gb":0.0}]},)"
      R"("recommendation":{"tier":"T2","warm_set":[{"id":"nomic-embed-text","download_size_gb":0.3,"role_hint":"embed"},)"
      R"({"id":"granite4.1:8b","download_size_gb":5.0,"role_hint":"write"}],"optional_set":[],"total_download_gb":5.3},)"
      R"("ollama_installed":false})");
}

}  // namespace
