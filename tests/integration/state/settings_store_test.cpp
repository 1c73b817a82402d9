// Store files the application cannot read, from disk: each one is moved aside as the ".unreadable"
// file with a line saying so, the in-memory record stays, and the next save writes a fresh store
// that reads back. A store kept elsewhere through a link is read and saved where the link leads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bundle_fixture.hpp"
#include "state/app_state.hpp"
#include "state/key_value_store.hpp"
#include "state/settings_store.hpp"
#include "tf/json.hpp"
#include "tf/testing/file_access.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/thread_start.hpp"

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

std::string load_error_of(const BadFile& bad, const fs::path& file) {
  std::string expected = bad.load_error;
  expected.replace(expected.find("{file}"), 6, file.string());
  return expected;
}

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
      tf::testing::LogCapture log;

      if (loaded_at_startup) {
        load_settings_at_startup(*state);
        EXPECT_EQ(state->settings.snapshot(), fresh_app_settings());
        EXPECT_FALSE(fs::exists(store.path()));
        // Named, with why, and nothing of the content.
        const std::string why = load_error_of(bad, store.path());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "[tallowfinch] settings store not read: " + why + "\n",
                                   "[tallowfinch] settings store set aside as " + store.unreadable_path().string() +
                                       ": " + why + "\n",
                               }));
        EXPECT_EQ(log.text().find("after the bad file"), std::string::npos);
      } else {
        const auto load = load_settings_from_store(*state, {});
        ASSERT_FALSE(load.ok());
        EXPECT_EQ(load.error().display(), load_error_of(bad, store.path()));
        // A page polls: the same refusal is one line.
        EXPECT_FALSE(load_settings_from_store(*state, {}).ok());
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[tallowfinch] settings store not read: " +
                                                        load_error_of(bad, store.path()) + "\n"});
      }

      log.clear();
      const auto saved = save_settings_impl(*state, slots, changed_record());
      ASSERT_TRUE(saved.ok()) << saved.error().display();
      if (!loaded_at_startup) {
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[tallowfinch] settings store set aside as " +
                                                        store.unreadable_path().string() + ": " +
                                                        load_error_of(bad, store.path()) + "\n"});
      }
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

// A store kept in a dotfile manager, at start-up and at the first save. A link to a regular file is
// read and saved where it leads, the link kept and no temporary file left in either folder (the
// store's folder is read-only for the save, so nothing can be made beside the link). A link to a
// FIFO, a device or nothing is not read, with a line, and nothing waits on what it leads to, which
// is never touched: the first two are set aside themselves, and a save through the third creates
// the file it names. A link to a file that does not read sets that file aside beside itself; a
// FIFO swapped in is set aside with a line too.
TEST(SettingsStoreFile, AStoreKeptThroughALinkIsReadAndSavedWhereItLeads) {
  const std::string store_name(settings_store_file_name);
  tf::json::Value held = tf::json::Value::object();
  held["settings"] = app_settings_to_value(changed_record()).value();
  held["other"] = "kept";
  const std::string valid_store = tf::json::to_text(held);

  struct Case {
    const char* what;
    // Lays out what the store's file is, given the store's folder and the user's; gives what the
    // store's link (if any) leads to.
    std::function<fs::path(const fs::path& file, const fs::path& dotfiles)> make;
    bool read;                       // the start-up load takes the stored record
    std::vector<std::string> lines;  // at start-up; "{file}", "{to}" stand for the store file and where it leads
    fs::file_type after_startup;     // what stands at the store file after the start-up load
    std::string aside;               // what was set aside as, "{file}.unreadable" or "{to}.unreadable"; empty: nothing
    bool saved_through_link;         // the save writes where the link leads, the link kept
  };
  const Case cases[] = {
      {"a link to a valid store",
       [&](const fs::path& file, const fs::path& dotfiles) {
         tf::testing::write_file(dotfiles / "mine.json", valid_store);
         fs::create_symlink(dotfiles / "mine.json", file);
         return dotfiles / "mine.json";
       },
       true,
       {},
       fs::file_type::symlink,
       "",
       true},
      {"a link to a FIFO",
       [](const fs::path& file, const fs::path& dotfiles) {
         EXPECT_EQ(::mkfifo((dotfiles / "fifo").c_str(), 0600), 0);
         fs::create_symlink(dotfiles / "fifo", file);
         return dotfiles / "fifo";
       },
       false,
       {"settings store not read: cannot read {file}: not a regular file: a FIFO",
        "settings store set aside as {file}.unreadable: cannot read {file}: not a regular file: a FIFO"},
       fs::file_type::not_found,
       "{file}.unreadable",
       false},
      {"a link to a device",
       [](const fs::path& file, const fs::path&) {
         fs::create_symlink("/dev/zero", file);
         return fs::path("/dev/zero");
       },
       false,
       {"settings store not read: cannot read {file}: not a regular file: a device",
        "settings store set aside as {file}.unreadable: cannot read {file}: not a regular file: a device"},
       fs::file_type::not_found,
       "{file}.unreadable",
       false},
      {"a link to a missing file",
       [](const fs::path& file, const fs::path& dotfiles) {
         fs::create_symlink(dotfiles / "later.json", file);
         return dotfiles / "later.json";
       },
       false,
       {"settings store {file} is a link to a missing file {to}: nothing read, a save creates it"},
       fs::file_type::symlink,
       "",
       true},
      {"a link to a file that is not JSON",
       [](const fs::path& file, const fs::path& dotfiles) {
         tf::testing::write_file(dotfiles / "mine.json", "{\"enroll_token\": \"do-not-log\"");
         fs::create_symlink(dotfiles / "mine.json", file);
         return dotfiles / "mine.json";
       },
       false,
       {"settings store not read: cannot parse {file}: invalid JSON text",
        "settings store set aside as {to}.unreadable: cannot parse {file}: invalid JSON text"},
       fs::file_type::symlink,
       "{to}.unreadable",
       true},
      {"a FIFO swapped in",
       [](const fs::path& file, const fs::path&) {
         EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
         return file;
       },
       false,
       {"settings store not read: cannot read {file}: not a regular file: a FIFO",
        "settings store set aside as {file}.unreadable: cannot read {file}: not a regular file: a FIFO"},
       fs::file_type::not_found,
       "{file}.unreadable",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tf::testing::TempDir store_folder("store-folder");
    tf::testing::TempDir dotfiles("dotfiles");
    const fs::path file = store_folder.path() / store_name;
    const fs::path to = c.make(file, dotfiles.path());
    const fs::file_type leads_to_type = fs::symlink_status(to).type();
    auto fill = [&](std::string text) {
      for (const auto& [key, value] : {std::pair{"{file}", file.string()}, std::pair{"{to}", to.string()}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
          text.replace(at, std::string_view(key).size(), value);
        }
      }
      return text;
    };

    auto store = std::make_shared<JsonFileStore>(file);
    auto state = app_state_new(store);
    RuntimeSlots slots;
    tf::testing::LogCapture log;
    ASSERT_TRUE(tf::testing::ends_within_bound([state] { load_settings_at_startup(*state); }));
    EXPECT_EQ(state->settings.snapshot(), c.read ? changed_record() : fresh_app_settings());
    std::vector<std::string> expected_lines;
    for (const auto& line : c.lines) expected_lines.push_back("[tallowfinch] " + fill(line) + "\n");
    EXPECT_EQ(log.lines(), expected_lines);
    EXPECT_EQ(log.text().find("do-not-log"), std::string::npos);
    EXPECT_EQ(fs::symlink_status(file).type(), c.after_startup);
    if (!c.aside.empty()) {
      const fs::path aside = fill(c.aside);
      EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
      // A set-aside link still leads where it led; what it led to is as it was.
      if (to != file && aside == fs::path(fill("{file}.unreadable"))) {
        EXPECT_EQ(fs::read_symlink(aside), to);
      }
    }
    if (to != file && c.aside != "{to}.unreadable") {
      EXPECT_EQ(fs::symlink_status(to).type(), leads_to_type) << "what the link leads to is untouched";
    }

    // The first save, with the store's folder read-only: only a file beside where the link leads can
    // be made.
    log.clear();
    AppSettings saved_record = fresh_app_settings();
    saved_record.node_name = "saved";
    {
      tf::testing::WithoutFileAccessOverride as_a_user;
      if (c.saved_through_link) fs::permissions(store_folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
      const auto saved = save_settings_impl(*state, slots, saved_record);
      fs::permissions(store_folder.path(), fs::perms::owner_all);
      ASSERT_TRUE(saved.ok()) << saved.error().display();
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    if (c.saved_through_link) {
      EXPECT_TRUE(fs::is_symlink(file)) << "the link stays";
      auto written = tf::json::parse(tf::testing::read_file(to));
      ASSERT_TRUE(written.ok());
      EXPECT_EQ(app_settings_from_value((*written)["settings"]).value(), saved_record);
      if (c.read) {
        EXPECT_EQ((*written)["other"], "kept");
      }
      std::set<std::string> beside;
      for (const auto& entry : fs::directory_iterator(dotfiles.path())) beside.insert(entry.path().filename().string());
      std::set<std::string> expected_beside{to.filename().string()};
      if (!c.aside.empty()) expected_beside.insert(fs::path(fill(c.aside)).filename().string());
      EXPECT_EQ(beside, expected_beside) << "no temporary file left beside the file the link leads to";
    } else {
      EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    }
    std::size_t in_store_folder = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(store_folder.path())) ++in_store_folder;
    EXPECT_EQ(in_store_folder, c.aside == "{file}.unreadable" ? 2u : 1u);
    auto reread = load_settings_from_store(*state, {});
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    EXPECT_EQ(*reread, saved_record);
  }
}

// A save that fails is answered and logged: a folder in the store file's place, and a read-only
// store folder (as a user: root writes there all the same).
TEST(SettingsStoreFile, AFailedSaveIsLoggedAsWellAsAnswered) {
  tf::testing::WithoutFileAccessOverride as_a_user;
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "a read-only folder" : "a folder in the file's place");
    if (read_only && !as_a_user.active() && ::geteuid() == 0) GTEST_SKIP() << "root writes in a read-only folder";
    tf::testing::TempDir dir;
    const fs::path file = dir.path() / std::string(settings_store_file_name);
    if (read_only) {
      fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    } else {
      fs::create_directory(file);
    }
    auto state = app_state_new(std::make_shared<JsonFileStore>(file));
    RuntimeSlots slots;
    tf::testing::LogCapture log;
    const auto saved = save_settings_impl(*state, slots, changed_record());
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(saved.ok());
    const std::string answer = read_only ? "cannot write " + file.string() + ": Permission denied"
                                         : "cannot read " + file.string() + ": Is a directory";
    EXPECT_EQ(saved.error().display(), answer);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[tallowfinch] settings not saved: " + answer + "\n"});
    EXPECT_EQ(log.text().find("after the bad file"), std::string::npos);
  }
}

}  // namespace
}  // namespace tallowfinch::state
