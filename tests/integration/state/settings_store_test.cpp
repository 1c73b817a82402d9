// Store files the application cannot read, from disk: each one is moved aside as the ".unreadable"
// file, the in-memory record stays, and the next save writes a fresh store that reads back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bundle_fixture.hpp"
#include "state/app_state.hpp"
#include "state/key_value_store.hpp"
#include "state/settings_store.hpp"
#include "tf/json.hpp"
#include "tf/testing/file_access.hpp"

namespace tallowfinch::state {
namespace {

namespace fs = std::filesystem;

AppSettings changed_record() {
  AppSettings s = fresh_app_settings();
  s.node_name = "after the bad file";
  s.models_ready = true;
  return s;
}

struct BadFile {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* load_error;  // what a load while running says; "{file}" stands for the store file's path
};

std::string deeply_nested_store() {
  constexpr std::size_t levels = 100'000;
  return "{\"x\": " + std::string(levels, '[') + std::string(levels, ']') + ", \"settings\": 1}";
}

std::string oversized_store() {
  tf::json::Value file = tf::json::Value::object();
  file["settings"] = app_settings_to_value(changed_record()).value();
  file["padding"] = std::string(max_store_file_size, ' ');
  return tf::json::to_text(file);
}

const BadFile bad_files[] = {
    {"nested 100,000 levels", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << deeply_nested_store(); },
     "cannot parse {file}: recursion limit exceeded"},
    {"mode 000",
     [](const fs::path& p) {
       std::ofstream(p, std::ios::binary) << R"({"settings":{}})";
       fs::permissions(p, fs::perms::none);
     },
     "cannot read {file}: Permission denied"},
    {"larger than a store file may be",
     [](const fs::path& p) { std::ofstream(p, std::ios::binary) << oversized_store(); },
     "cannot read {file}: larger than 4194304 bytes"},
    {"not JSON", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "{not json"; },
     "cannot parse {file}: invalid JSON text"},
    {"not an object", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "[1,2]"; },
     "{file} does not hold a JSON object"},
};

// Both ways a bad file is met: by the start-up load, or first by a save while the application runs.
TEST(SettingsStoreFile, AFileThatCannotBeReadIsSetAsideAndTheNextSaveWritesAFreshOne) {
  // The store's calls below all run on this thread.
  tf::testing::WithoutFileAccessOverride as_a_user;
  for (const bool loaded_at_startup : {true, false}) {
    for (const auto& bad : bad_files) {
      SCOPED_TRACE(std::string(bad.name) + (loaded_at_startup ? ", loaded at start-up" : ", saved while running"));
      tf::testing::TempDir dir;
      auto file = std::make_shared<JsonFileStore>(dir.path() / std::string(settings_store_file_name));
      JsonFileStore& store = *file;
      bad.make(store.path());
      const auto size = fs::file_size(store.path());
      auto state = app_state_new(file);
      RuntimeSlots slots;

      if (loaded_at_startup) {
        load_settings_at_startup(*state);
        EXPECT_EQ(state->settings.snapshot(), fresh_app_settings());
        EXPECT_FALSE(fs::exists(store.path()));
      } else {
        const auto load = load_settings_from_store(*state, {});
        ASSERT_FALSE(load.ok());
        std::string expected = bad.load_error;
        expected.replace(expected.find("{file}"), 6, store.path().string());
        EXPECT_EQ(load.error().display(), expected);
      }

      const auto saved = save_settings_impl(*state, slots, changed_record());
      ASSERT_TRUE(saved.ok()) << saved.error().display();
      // The bad file itself, moved aside whole.
      ASSERT_TRUE(fs::exists(store.unreadable_path()));
      EXPECT_EQ(fs::file_size(store.unreadable_path()), size);
      // A fresh store holding only the saved record.
      EXPECT_LT(fs::file_size(store.path()), 4096u);
      auto reread = load_settings_from_store(*state, {});
      ASSERT_TRUE(reread.ok()) << reread.error().display();
      EXPECT_EQ(*reread, changed_record());
      // And the next save keeps working.
      ASSERT_TRUE(save_settings_impl(*state, slots, fresh_app_settings()).ok());
      EXPECT_EQ(load_settings_from_store(*state, {}).value(), fresh_app_settings());
    }
  }
}

}  // namespace
}  // namespace tallowfinch::state
