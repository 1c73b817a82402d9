#pragma once
// A fake application for the command bodies and flows: a start-at-login facility that records calls,
// can be told to fail and can hold a caller inside a call, a scripted save dialog, recorded events and window calls;
// beside it a real settings store file in the folder given, for the state the test builds
// (state::app_state_new(app.store)); and an executor that runs every task at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/executor.hpp"
#include "state/key_value_store.hpp"

namespace tf::testing {

class FakeAutostart final : public tallowfinch::core::AutostartFacility {
 public:
  std::optional<std::string> failure;
  std::vector<std::string> calls;
  // Called inside each call, after it is recorded ("enable" or "disable"), on the caller's thread.
  std::function<void(const std::string&)> inside;
  tf::Status<std::string> enable() override { return record("enable"); }
  tf::Status<std::string> disable() override { return record("disable"); }

 private:
  tf::Status<std::string> record(const char* what) {
    calls.emplace_back(what);
    if (inside) inside(what);
    if (failure) return tf::err(*failure);
    return tf::Unit{};
  }
};

class FakeApp final : public tallowfinch::core::AppHandle {
 public:
  explicit FakeApp(const std::filesystem::path& folder)
      : store(std::make_shared<tallowfinch::state::JsonFileStore>(folder / "tallowfinch.settings.json")) {}
  std::shared_ptr<tallowfinch::state::JsonFileStore> store;
  FakeAutostart autostart_facility;
  std::optional<std::filesystem::path> dialog_answer;
  std::vector<std::string> dialog_names;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> window_calls;

  tallowfinch::core::AutostartFacility& autostart() override { return autostart_facility; }
  void emit(std::string_view event, std::string payload) override { events.emplace_back(event, std::move(payload)); }
  // Answers at once with dialog_answer.
  void choose_markdown_save_path(std::string_view default_name, SaveChoice chosen) override {
    dialog_names.emplace_back(default_name);
    chosen(dialog_answer);
  }
  void apply_translucent_background(std::string_view window) override {
    window_calls.push_back("background " + std::string(window));
  }
  void present_window(std::string_view window) override { window_calls.push_back("present " + std::string(window)); }
};

// Runs every posted task, on either pool, at once on the caller's thread: a command's task answers
// before dispatch returns.
inline tallowfinch::core::Executor inline_executor() {
  const tallowfinch::core::Spawner run_here = [](std::function<void()> task) { task(); };
  return tallowfinch::core::Executor(run_here, run_here);
}

}  // namespace tf::testing
