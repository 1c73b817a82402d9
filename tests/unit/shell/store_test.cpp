/*
 * Tests StoreCollection and the stores it opens, each keeping one JSON object per file under a
 * folder, plus the autostart checks on a shared temporary-folder fixture. A collection hands out
 * one cached object per file name. set() and save() rewrite the file. open() refuses bad contents
 * and names that leave the folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tf/shell/autostart.hpp"
#include "tf/shell/store.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tf::shell {
namespace {
namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) { return tf::testing::read_file(p); }
  tf::testing::TempDir tmp{"tf-shell"};
  fs::path dir = tmp.path() / "d";  // not made yet
};

using StoreTest = TempDir;
using AutostartTest = TempDir;

// A store holds the file's whole top-level object: setting "settings" replaces only that key,
// "other" survives the save, and 2.0 is written back as "2.0". Reopening the same name yields the
// same object. The single file left in the folder shows that save leaves no temporary file behind.
TEST_F(StoreTest, SetSaveAndReopenKeepsOtherKeys) {
  fs::create_directories(dir);
  { std::ofstream(dir / "s.json") << R"({"other":[1,2],"settings":{"a":1}})"; }
  StoreCollection stores(StoreOptions{dir.string()}, "id");
  auto store = stores.open("s.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->get("settings"), json::Value::parse(R"({"a":1})"));
  (*store)->set("settings", json::Value::parse(R"({"b":2.0})"));
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(read(dir / "s.json"), R"({"other":[1,2],"settings":{"b":2.0}})");
  // One object per file between calls.
  EXPECT_EQ(stores.open("s.json").value().get(), store->get());
  // A second collection has no cached object, so it reads the saved file from disk.
  StoreCollection fresh(StoreOptions{dir.string()}, "id");
  EXPECT_EQ(fresh.open("s.json").value()->get("settings"), json::Value::parse(R"({"b":2.0})"));
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A file that does not exist opens as an empty store, so get gives nothing and remove reports
// false. save() then creates the missing "a/b" folders.
TEST_F(StoreTest, MissingFileIsEmptyAndSaveCreatesFolders) {
  StoreCollection stores(StoreOptions{(dir / "a" / "b").string()}, "id");
  auto store = stores.open("tallowfinch.settings.json");
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->get("settings"));
  EXPECT_FALSE((*store)->remove("settings"));
  (*store)->set("settings", json::Value::object());
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(read(dir / "a" / "b" / "tallowfinch.settings.json"), R"({"settings":{}})");
}

// Contents that are not JSON, or not an object, fail. So do an empty name, an absolute path, and
// names whose ".." climbs out of the folder. Each failure carries a message.
TEST_F(StoreTest, BadFilesAndNamesAreErrors) {
  fs::create_directories(dir);
  { std::ofstream(dir / "broken.json") << "{not json"; }
  { std::ofstream(dir / "array.json") << "[1,2]"; }
  StoreCollection stores(StoreOptions{dir.string()}, "id");
  for (const char* name : {"broken.json", "array.json", "", "/etc/passwd", "../x.json", "a/../../x.json"}) {
    auto store = stores.open(name);
    ASSERT_FALSE(store) << name;
    EXPECT_FALSE(store.error().empty());
  }
  // A failed open leaves the broken file's bytes untouched.
  EXPECT_EQ(read(dir / "broken.json"), "{not json");
}

// With no folder given, the store folder is XDG_DATA_HOME joined with the collection's id.
TEST_F(StoreTest, DefaultFolderFollowsXdgDataHome) {
  tf::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.string());
  StoreCollection stores(StoreOptions{}, "com.example.app");
  EXPECT_EQ(stores.directory(), (dir / "com.example.app").string());
}

// enable() creates the missing folder and writes the entry; disable() removes it and succeeds
// again when it is already off.
TEST_F(AutostartTest, EnableWritesEntryAndDisableRemovesIt) {
  Autostart autostart("tallowFinch", {"--minimized"}, AutostartOptions{dir.string(), "/opt/tallow finch/bin/app"});
  EXPECT_FALSE(autostart.is_enabled().value());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled().value());
  std::string text = read(dir / "tallowFinch.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/tallow finch/bin/app\" \"--minimized\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=tallowFinch\n"), std::string::npos);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled().value());
  EXPECT_TRUE(autostart.disable());  // already off
}

TEST_F(AutostartTest, ExecQuotesReservedCharacters) {
  Autostart autostart("x", {"50%", "a\"b"}, AutostartOptions{dir.string(), std::nullopt});
  std::string text = autostart.entry_text("/p/$HOME`x`\\y");
  EXPECT_NE(text.find("Exec=\"/p/\\\\$HOME\\\\`x\\\\`\\\\\\\\y\" \"50%%\" \"a\\\\\"b\"\n"), std::string::npos) << text;
}

TEST_F(AutostartTest, FolderFollowsXdgConfigHome) {
  tf::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.string());
  Autostart autostart("tallowFinch", {}, AutostartOptions{});
  EXPECT_EQ(autostart.entry_path(), (dir / "autostart" / "tallowFinch.desktop").string());
}

}  // namespace
}  // namespace tf::shell
