#pragma once
// Shared pieces of the model tests: an application that records events from any thread, a
// temporary folder, and recommendations to start from.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/app_handle.hpp"
#include "nightweave_core/model_manager/recommendation.hpp"
#include "state/key_value_store.hpp"
#include "tf/testing/temp_dir.hpp"

namespace models_test {

using tf::testing::TempDir;

class NoAutostart final : public tallowfinch::core::AutostartFacility {
 public:
  tf::Status<std::string> enable() override { return tf::Unit{}; }
  tf::Status<std::string> disable() override { return tf::Unit{}; }
};

// Beside it the settings store is a real file; events are recorded and can be waited for.
class EventApp final : public tallowfinch::core::AppHandle {
 public:
  explicit EventApp(const std::filesystem::path& folder)
      : store(std::make_shared<tallowfinch::state::JsonFileStore>(folder / "tallowfinch.settings.json")) {}
  std::shared_ptr<tallowfinch::state::JsonFileStore> store;

  tallowfinch::core::AutostartFacility& autostart() override { return autostart_; }
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, std::move(payload));
    cv_.notify_all();
  }
  void choose_markdown_save_path(std::string_view, SaveChoice chosen) override { chosen(std::nullopt); }
  void apply_translucent_background(std::string_view) override {}
  void present_window(std::string_view) override {}

  // Waits for the n-th event (1-based) and returns it; none when it does not come.
  std::optional<std::pair<std::string, std::string>> wait_event(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; })) return std::nullopt;
    return events_[n - 1];
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  NoAutostart autostart_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline nightweave_core::model_manager::recommend::RecommendedModel model(std::string id, double gb, std::string role) {
  return {std::move(id), gb, std::move(role)};
}

// Warm a, b; optional b, c.
inline nightweave_core::model_manager::recommend::Recommendation sample_recommendation() {
  nightweave_core::model_manager::recommend::Recommendation r;
  r.tier = nightweave_core::model_manager::recommend::HardwareTier::T1;
  r.warm_set = {model("a", 1.5, "write"), model("b", 2.0, "embed")};
  r.optional_set = {model("b", 2.0, "embed"), model("c", 4.0, "code")};
  r.total_download_gb = 3.5;
  return r;
}

}  // namespace models_test
