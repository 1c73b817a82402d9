// Temporary folders: where they are made, what a prefix may be, and what removal never touches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tf::testing::make_temp_dir;
using tf::testing::read_file;
using tf::testing::remove_temp_dir;
using tf::testing::TempDir;
using tf::testing::write_file;

// TempDir paths are compared against this form, so links in the temporary folder's path are
// resolved first.
fs::path temp_root() { return fs::canonical(fs::temp_directory_path()); }

TEST(TempDir, UniqueFolderInTheTempFolderRemovedWithEverythingInIt) {
  // optional lets the test destroy a with reset while b lives on.
  std::optional<TempDir> a{"tf-support"};
  TempDir b{"tf-support"};
  const fs::path made = a->path();
  EXPECT_NE(made, b.path());
  EXPECT_EQ(made.parent_path(), temp_root());
  // rfind at position 0 checks that the name starts with the prefix and a dash.
  EXPECT_EQ(made.filename().string().rfind("tf-support-", 0), 0u) << made;
  ASSERT_TRUE(fs::is_directory(made));

  // Content a test may leave behind: nested files, and folders it took every right away from.
  write_file(made / "deep/er/file.txt", "x");
  fs::create_directories(made / "locked/inner");
  write_file(made / "locked/inner/f", "y");
  // The inner folder is locked before its parent; in the other order, the locked parent would
  // block the permission change on inner.
  fs::permissions(made / "locked/inner", fs::perms::none);
  fs::permissions(made / "locked", fs::perms::none);

  // Destroying the TempDir must remove everything, including folders that grant no permissions.
  a.reset();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_directory(b.path()));
}

TEST(TempDir, RemovalNeverFollowsALinkOut) {
  TempDir outside{"tf-support-outside"};
  write_file(outside.path() / "kept.txt", "kept");
  fs::path inner;
  {
    TempDir dir{"tf-support"};
    inner = dir.path();
    // The link points at another temporary folder, and removal must delete the link, not its
    // target.
    fs::create_directory_symlink(outside.path(), dir.path() / "link");
  }
  EXPECT_FALSE(fs::exists(inner));
  // The file in the target survives the removal of the folder that held the link.
  EXPECT_EQ(read_file(outside.path() / "kept.txt"), "kept");
}

TEST(TempDir, PrefixMustBeAPlainName) {
  for (const std::string& prefix : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("/tmp/x"), std::string("../escape"), std::string("a\0b", 3)}) {
    EXPECT_THROW(make_temp_dir(prefix), std::invalid_argument) << prefix;
  }
}

TEST(TempDir, RemoveTouchesOnlyFoldersDirectlyInTheTempFolder) {
  TempDir holder{"tf-support"};
  fs::create_directories(holder.path() / "nested");
  // This link sits directly in the temporary folder and points at holder; it is named after holder
  // so the name stays unique.
  const fs::path link = temp_root() / ("tf-support-link-" + holder.path().filename().string());
  fs::create_directory_symlink(holder.path(), link);

  struct Case {
    const char* what;
    fs::path path;
  } cases[] = {
      {"the root", "/"},
      {"the temporary folder itself", temp_root()},
      {"a relative path", holder.path().filename()},
      {"a folder below a temporary folder", holder.path() / "nested"},
      {"a path that leaves through ..", holder.path() / "nested" / ".." / ".." / ".."},
      {"a link in the temporary folder", link},
      {"a missing folder", temp_root() / "tf-support-never-made"},
  };
  // remove_temp_dir must refuse each of these paths with false and remove nothing.
  for (const auto& c : cases) {
    EXPECT_FALSE(remove_temp_dir(c.path)) << c.what;
  }
  // The refusals left the nested folder and the link in place.
  EXPECT_TRUE(fs::is_directory(holder.path() / "nested"));
  EXPECT_TRUE(fs::is_symlink(link));
  // The test created the link itself, so it removes it here.
  fs::remove(link);

  const fs::path made = make_temp_dir("tf-support");
  write_file(made / "a/b", "c");
  // A folder from make_temp_dir is removed with its content, and the call returns true.
  EXPECT_TRUE(remove_temp_dir(made));
  EXPECT_FALSE(fs::exists(made));
}

TEST(Files, WriteMakesTheFoldersAndReadGivesTheBytes) {
  TempDir dir{"tf-support"};
  // The bytes include a NUL and CR LF, which read_file must return unchanged.
  const std::string bytes("a\0b\r\n", 5);
  write_file(dir.path() / "x/y/z.bin", bytes);
  EXPECT_EQ(read_file(dir.path() / "x/y/z.bin"), bytes);
  // A shorter write replaces the whole file rather than overwriting only its start.
  write_file(dir.path() / "x/y/z.bin", "short");
  EXPECT_EQ(read_file(dir.path() / "x/y/z.bin"), "short");
  // A missing file reads as empty instead of throwing.
  EXPECT_EQ(read_file(dir.path() / "missing"), "");
  // Writing below a path whose parent is a regular file throws runtime_error.
  EXPECT_THROW(write_file(dir.path() / "x/y/z.bin/under-a-file", "no"), std::runtime_error);
}

}  // namespace
