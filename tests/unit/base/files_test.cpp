// Atomic file replacement and random UUIDs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "tf/atomic_file.hpp"
#include "tf/io_error.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/uuid.hpp"

namespace tf {
namespace {
namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  tf::testing::TempDir tmp_{"tf-atomic"};
  fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(replace_file_atomically(target, "first, and longer").ok());
  ASSERT_TRUE(replace_file_atomically(target, "second").ok());
  EXPECT_EQ(tf::testing::read_file(target), "second");
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));

  ASSERT_TRUE(replace_file_atomically(target, "", {.temp_path = dir_ / "custom.tmp"}).ok());
  EXPECT_EQ(tf::testing::read_file(target), "");
  EXPECT_FALSE(fs::exists(dir_ / "custom.tmp"));
}

TEST_F(AtomicFile, ModeBeforeUmask) {
  const auto target = dir_ / "secret";
  ASSERT_TRUE(replace_file_atomically(target, "x", {.mode = 0600}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFile, FailuresLeaveTheTargetAndNoTemporary) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(replace_file_atomically(target, "kept").ok());

  // The target is a non-empty folder: the rename fails.
  const auto folder = dir_ / "folder";
  fs::create_directories(folder / "inside");
  auto st = replace_file_atomically(folder, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().code, 0);
  EXPECT_NE(st.error().display().find(" (os error "), std::string::npos) << st.error().display();
  EXPECT_FALSE(fs::exists(dir_ / "folder.tmp"));

  // The folder is missing: nothing is created.
  auto missing = replace_file_atomically(dir_ / "nope" / "state.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  EXPECT_EQ(tf::testing::read_file(target), "kept");
}

TEST(Uuid, Version4Form) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(AtomicFile, UniqueTemporaryLeavesAFixedOneAloneAndNothingBehind) {
  const auto target = dir_ / "store.json";
  {
    std::ofstream(dir_ / "store.json.tmp") << "another writer's";
  }
  ASSERT_TRUE(replace_file_atomically(target, "one", {.mode = 0600, .unique_temp = true}).ok());
  ASSERT_TRUE(replace_file_atomically(target, "two", {.mode = 0600, .unique_temp = true}).ok());
  EXPECT_EQ(tf::testing::read_file(target), "two");
  EXPECT_EQ(tf::testing::read_file(dir_ / "store.json.tmp"), "another writer's");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"store.json", "store.json.tmp"}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(IoErrorText, DisplayCarriesTheNumberAndReasonLeavesItOut) {
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.reason(), "No such file or directory");
  EXPECT_EQ(IoError::other("failed to write whole buffer").reason(), "failed to write whole buffer");
}

}  // namespace
}  // namespace tf
