// A store kept through a link while the store's own folder is read-only, as a dotfile manager keeps
// it: a record that does not read is copied beside the file the link leads to before any save writes
// over it, and while no copy can be kept every save is refused, with a line, the file left whole. A
// link to a missing file in a missing folder says so, and its saves name that folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "state/key_value_store.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/json.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/mounts.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::state {
namespace {

namespace fs = std::filesystem;

// A store whose record holds a field that does not read, and a key of its own.
std::string store_with_unreadable_record() {
  tf::json::Value record = app_settings_to_value(fresh_app_settings()).value();
  record["min_allowed_build"] = "not-a-number";
  tf::json::Value store = tf::json::Value::object();
  store["settings"] = std::move(record);
  store["other"] = "kept";
  return tf::json::to_text(store);
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(UnreadableRecordThroughALink, IsCopiedBesideWhereItLeadsOrNeverWrittenOver) {
  const std::string stored = store_with_unreadable_record();
  struct Case {
    const char* what;
    const char* leads_to;  // where the store's link leads, in the dotfiles folder
    // Lays out the dotfiles folder (a read-only mount, something in the copy's place) and gives
    // what must go when the save is tried again; none: nothing is tried again.
    std::function<std::optional<std::function<void()>>(const fs::path& dotfiles, std::vector<tf::testing::Mount>&)>
        arrange;
    // Lines; "{file}", "{to}" and "{dotfiles}" stand for the store file, where it leads and the user's folder.
    std::vector<std::string> startup_lines;
    std::string save_error;  // empty: the save is written where the link leads
    const char* copy;        // what the copy beside where the link leads holds: "stored", "folder" or "none"
  };
  const Case cases[] = {
      {"the folder the link leads into is writable",
       "mine.json",
       [](const fs::path&, std::vector<tf::testing::Mount>&) { return std::optional<std::function<void()>>{}; },
       {"settings store {file}: a stored record that does not read is not used; a copy is kept as {to}.unreadable"},
       "",
       "stored"},
      {"the folder the link leads into is read-only too",
       "mine.json",
       [](const fs::path& dotfiles, std::vector<tf::testing::Mount>& mounts) {
         mounts.push_back(tf::testing::Mount::read_only(dotfiles));
         return std::optional<std::function<void()>>{};
       },
       {"settings store {file}: a stored record that does not read is not used; no copy kept: Read-only file system "
        "(os error 30); no save writes over it until a copy is kept as {to}.unreadable"},
       "cannot write {file}: the record it holds does not read and no copy of it could be kept as {to}.unreadable: "
       "Read-only file system",
       "none"},
      {"a folder stands where the copy goes, then is gone",
       "mine.json",
       [](const fs::path& dotfiles, std::vector<tf::testing::Mount>&) {
         fs::create_directory(dotfiles / "mine.json.unreadable");
         return std::optional<std::function<void()>>{[dotfiles] { fs::remove(dotfiles / "mine.json.unreadable"); }};
       },
       {"settings store {file}: a stored record that does not read is not used; no copy kept: Is a directory (os "
        "error 21); no save writes over it until a copy is kept as {to}.unreadable"},
       "cannot write {file}: the record it holds does not read and no copy of it could be kept as {to}.unreadable: "
       "Is a directory",
       "folder"},
      {"a link to a missing file in a missing folder",
       "gone/mine.json",
       [](const fs::path&, std::vector<tf::testing::Mount>&) { return std::optional<std::function<void()>>{}; },
       {"settings store {file} is a link to a missing file {to} in the missing folder {dotfiles}/gone: nothing read, "
        "and a save fails until that folder exists"},
       "cannot write {file}: it is a link into the missing folder {dotfiles}/gone",
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tf::testing::TempDir store_folder("store-folder");
    tf::testing::TempDir dotfiles("dotfiles");
    const fs::path file = store_folder.path() / std::string(settings_store_file_name);
    const fs::path to = dotfiles.path() / c.leads_to;
    const bool missing = !fs::exists(to.parent_path());
    if (!missing) tf::testing::write_file(to, stored);
    fs::create_symlink(to, file);
    std::vector<tf::testing::Mount> mounts;
    mounts.push_back(tf::testing::Mount::read_only(store_folder.path()));
    const auto again = c.arrange(dotfiles.path(), mounts);
    auto fill = [&](std::string text) {
      for (const auto& [key, value] : {std::pair{"{file}", file.string()}, std::pair{"{to}", to.string()},
                                       std::pair{"{dotfiles}", dotfiles.path().string()}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
          text.replace(at, std::string_view(key).size(), value);
        }
      }
      return text;
    };
    auto lines = [&](const std::vector<std::string>& texts) {
      std::vector<std::string> out;
      for (const auto& text : texts) out.push_back("[tallowfinch] " + fill(text) + "\n");
      return out;
    };
    const fs::path copy = fs::path(to.string() + ".unreadable");
    const std::set<std::string> dotfiles_before = entries(dotfiles.path());

    auto state = app_state_new(std::make_shared<JsonFileStore>(file));
    RuntimeSlots slots;
    tf::testing::LogCapture log;
    load_settings_at_startup(*state);
    EXPECT_EQ(log.lines(), lines(c.startup_lines));
    const std::string kept = c.copy;
    EXPECT_EQ(fs::symlink_status(copy).type(), kept == "stored"   ? fs::file_type::regular
                                               : kept == "folder" ? fs::file_type::directory
                                                                  : fs::file_type::not_found);
    if (kept == "stored") {
      EXPECT_EQ(tf::testing::read_file(copy), stored);
    }

    log.clear();
    AppSettings saved_record = fresh_app_settings();
    saved_record.node_name = "saved";
    const auto saved = save_settings_impl(*state, slots, saved_record);
    EXPECT_TRUE(fs::is_symlink(file)) << "the link stays";
    EXPECT_EQ(fs::read_symlink(file), to);
    EXPECT_EQ(entries(store_folder.path()), std::set<std::string>{file.filename().string()});
    if (c.save_error.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().display();
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
      auto written = tf::json::parse(tf::testing::read_file(to));
      ASSERT_TRUE(written.ok());
      EXPECT_EQ(app_settings_from_value((*written)["settings"]).value(), saved_record);
      EXPECT_EQ((*written)["other"], "kept");
      EXPECT_EQ(tf::testing::read_file(copy), stored) << "the copy stays as it was kept";
      std::set<std::string> expected = dotfiles_before;
      expected.insert(copy.filename().string());
      EXPECT_EQ(entries(dotfiles.path()), expected) << "the store and its copy, no temporary file";
      continue;
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), fill(c.save_error));
    EXPECT_EQ(log.lines(), lines({"settings not saved: " + c.save_error}));
    EXPECT_EQ(entries(dotfiles.path()), dotfiles_before) << "nothing made, nothing left";
    if (missing) {
      EXPECT_FALSE(fs::exists(to.parent_path())) << "no folder made outside the application's own";
    } else {
      EXPECT_EQ(tf::testing::read_file(to), stored) << "the user's file, whole";
    }
    if (!again) continue;

    // What stood in the copy's way is gone: the next save keeps the copy first, then writes.
    (*again)();
    log.clear();
    const auto later = save_settings_impl(*state, slots, saved_record);
    ASSERT_TRUE(later.ok()) << later.error().display();
    EXPECT_EQ(log.lines(), lines({"settings store {file}: a stored record that does not read is not used; a copy is "
                                  "kept as {to}.unreadable"}));
    EXPECT_EQ(tf::testing::read_file(copy), stored);
    auto written = tf::json::parse(tf::testing::read_file(to));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(app_settings_from_value((*written)["settings"]).value(), saved_record);
  }
}

}  // namespace
}  // namespace tallowfinch::state
