// The platform stand-ins the guard stands on: the mount table, the freedesktop Trash, the bundle
// manifest with its verification, and the bounded child run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "install_guard/host.hpp"
#include "tf/platform/bounded_run.hpp"
#include "tf/platform/bundle_copy.hpp"
#include "tf/platform/mounts.hpp"
#include "tf/platform/trash.hpp"
#include "tf/testing/bundle_folder.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/file_access.hpp"
#include "tf/testing/wait.hpp"

namespace tallowfinch::install_guard {
namespace {

namespace fs = std::filesystem;
using tf::testing::make_bundle;
using tf::testing::read_file;
using tf::testing::TempDir;
using tf::testing::write_file;

// Exercises the platform layer beneath the guard: mountinfo parsing and lookup, disk-image and
// translocation checks through a `MountTableSource` callback, a freedesktop Trash redirected by
// `XDG_DATA_HOME`, the bundle manifest's write, copy and verify steps, and `run_bounded`'s output
// capture with its kill at a bound. The sample table has a space escaped as `\040`, a nullfs
// translocation mount whose source is a bundle, two mounts stacked on `/Volumes/Backup` and a
// garbage line the parser must skip.
const char* kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 7:3 / /Volumes/tallowFinch\\040Installer ro,nosuid shared:20 - iso9660 /dev/loop3 ro\n"
    "41 22 8:17 / /Volumes/Backup rw shared:21 - ext4 /dev/sdb1 rw\n"
    "42 22 0:50 /private/x /private/var/folders/T/AppTranslocation/ABC rw - nullfs /home/ada/Downloads/tallowFinch.app "
    "rw\n"
    "43 22 0:51 / /Volumes/Backup rw - tmpfs tmpfs rw\n"
    "garbage line\n";

// Six lines give five mounts, because the garbage line is dropped. The source is the field after
// the filesystem type that follows the ` - ` separator.
TEST(Mounts, ParsesAndFindsTheHoldingMount) {
  const auto mounts = tf::platform::parse_mountinfo(kMountinfo);
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[1].mount_point, "/Volumes/tallowFinch Installer");
  EXPECT_EQ(mounts[1].source, "/dev/loop3");
  EXPECT_EQ(mounts[3].fs_type, "nullfs");
  EXPECT_EQ(tf::platform::mount_containing(mounts, "/Volumes/tallowFinch Installer/tallowFinch.app")->source,
            "/dev/loop3");
  // The later mount on the same point is the one on top.
  EXPECT_EQ(tf::platform::mount_containing(mounts, "/Volumes/Backup/a.app")->source, "tmpfs");
  // `/Volumes/tallowFinch` is a string prefix of the installer's mount point but not a path under
  // it, so the lookup falls back to the root mount.
  EXPECT_EQ(tf::platform::mount_containing(mounts, "/Volumes/tallowFinch")->mount_point, "/");
  EXPECT_TRUE(tf::platform::is_loop_device("/dev/loop12"));
  // Only `/dev/loop` followed by digits counts: a bare prefix, a letter, another device, a
  // relative name and a partition suffix all fail.
  for (const char* s : {"/dev/loop", "/dev/loopx", "/dev/sda1", "loop1", "/dev/loop1p1"}) {
    EXPECT_FALSE(tf::platform::is_loop_device(s)) << s;
  }
}

TEST(Mounts, DiskImagesAndTranslocationThroughTheMountTable) {
  TempDir dir;
  const fs::path source = dir.path() / "Downloads" / "tallowFinch.app";
  make_bundle(source);
  const std::string table = std::string(kMountinfo) + "44 22 0:52 / /p/AppTranslocation/Q rw - nullfs " +
                            source.string() + " rw\n" + "45 22 0:53 / /p/AppTranslocation/R rw - tmpfs " +
                            source.string() + " rw\n";
  // The callback returns the extended table, so nothing reads the system's mount table.
  const MountTableSource mounts = [table] { return table; };
  // True only for the exact mount point of a loop-backed mount. Backup is an ext4 disk with tmpfs
  // on top, and a subfolder of the image is not the volume.
  EXPECT_TRUE(disk_bus_protocol("/Volumes/tallowFinch Installer", mounts));
  EXPECT_FALSE(disk_bus_protocol("/Volumes/Backup", mounts));
  EXPECT_FALSE(disk_bus_protocol("/Volumes/tallowFinch Installer/sub", mounts));  // not the volume itself
  // The source comes from the nullfs mount that holds the translocated path.
  EXPECT_EQ(translocated_source("/p/AppTranslocation/Q/tallowFinch.app", mounts), source);
  EXPECT_EQ(translocated_source("/p/AppTranslocation/R/tallowFinch.app", mounts), std::nullopt);  // not nullfs
  // The source must exist.
  EXPECT_EQ(translocated_source("/private/var/folders/T/AppTranslocation/ABC/tallowFinch.app", mounts), std::nullopt);
}

class TrashTest : public ::testing::Test {
 protected:
  // Sends the Trash to `dir/data/Trash`, so the test never touches the user's Trash.
  void SetUp() override { env_.set("XDG_DATA_HOME", (dir_.path() / "data").string()); }
  TempDir dir_;
  tf::testing::ScopedEnv env_;
};

TEST_F(TrashTest, MovesWithInfoFileAndNumbersCollisionsAndRestores) {
  // The space in `a b` checks the percent-encoding of the `.trashinfo` Path line.
  const fs::path first = dir_.path() / "a b" / "tallowFinch.app";
  const fs::path second = dir_.path() / "c" / "tallowFinch.app";
  make_bundle(first);
  make_bundle(second);
  auto one = tf::platform::trash_item(first);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, dir_.path() / "data/Trash/files/tallowFinch.app");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(*one / "Contents/Info.plist"));
  const std::string info = read_file(dir_.path() / "data/Trash/info/tallowFinch.app.trashinfo");
  // The info file starts with the `[Trash Info]` header and `Path=`; the space is written as `%20`
  // and `DeletionDate` follows.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u);
  EXPECT_NE(info.find("/a%20b/tallowFinch.app\nDeletionDate="), std::string::npos) << info;

  auto two = tf::platform::trash_item(second);
  ASSERT_TRUE(two);
  // The second item with the same name gets a `.2` suffix in both `files` and `info`.
  EXPECT_EQ(*two, dir_.path() / "data/Trash/files/tallowFinch.app.2");
  EXPECT_TRUE(fs::exists(dir_.path() / "data/Trash/info/tallowFinch.app.2.trashinfo"));

  // Restoring moves the item back to its old path and removes its info file.
  ASSERT_TRUE(tf::platform::restore_trashed_item(*one, first));
  EXPECT_TRUE(fs::exists(first / "Contents/Info.plist"));
  EXPECT_FALSE(fs::exists(dir_.path() / "data/Trash/info/tallowFinch.app.trashinfo"));
}

TEST_F(TrashTest, MovesALinkItselfAndReportsErrors) {
  const fs::path target = dir_.path() / "real.app";
  make_bundle(target);
  const fs::path link = dir_.path() / "link.app";
  fs::create_directory_symlink(target, link);
  // `trash_item` on a link moves the link itself and leaves the target.
  // `trash_duplicate_copy_impl` resolves the link first.
  auto moved = tf::platform::trash_item(link);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(fs::is_symlink(*moved));
  EXPECT_TRUE(fs::exists(target / "Contents/Info.plist"));  // the target stays

  auto missing = tf::platform::trash_item(dir_.path() / "gone.app");
  ASSERT_FALSE(missing);
  // The missing-file error has the OS form, without the path.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto bad = tf::platform::trash_item(dir_.path() / "bad\xff.app");
  ASSERT_FALSE(bad);
  // A path that isn't valid UTF-8 is refused with this text.
  EXPECT_EQ(bad.error(), "non-UTF-8 path");
}

TEST(Manifest, CopyVerifiesAndEveryTamperingIsNamed) {
  TempDir dir;
  const fs::path bundle = dir.path() / "tallowFinch.app";
  make_bundle(bundle);
  write_file(bundle / "Contents/Resources/tf-engine/tf-engine", "engine");
  // A relative link inside the bundle, which the copy must keep as a link (checked on each copy
  // below).
  fs::create_symlink("tf-engine/tf-engine", bundle / "Contents/Resources/engine-link");
  ASSERT_TRUE(tf::platform::write_bundle_manifest(bundle));
  // Verification answers `std::nullopt` when nothing changed, and otherwise a problem text of the
  // relative path, a colon and the kind of change.
  EXPECT_EQ(tf::platform::verify_bundle_manifest(bundle), std::nullopt);

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> tamper;
    const char* message;
  };
  // One case per kind of change: contents, a missing entry, an extra entry, a mode, a link target,
  // and a link replaced by a file.
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, nullptr},
      {"modified", [](const fs::path& b) { write_file(b / "Contents/Info.plist", "other"); },
       "Contents/Info.plist: contents modified"},
      {"missing", [](const fs::path& b) { fs::remove(b / "Contents/Resources/tf-engine/tf-engine"); },
       "Contents/Resources/tf-engine/tf-engine: missing"},
      {"added", [](const fs::path& b) { write_file(b / "Contents/extra", "x"); },
       "Contents/extra: not in the manifest"},
      {"mode", [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/tallowfinch", fs::perms::owner_read); },
       "Contents/MacOS/tallowfinch: permissions changed"},
      {"link",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Resources/engine-link");
         fs::create_symlink("/bin/sh", b / "Contents/Resources/engine-link");
       },
       "Contents/Resources/engine-link: link target changed"},
      {"link to file",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Resources/engine-link");
         write_file(b / "Contents/Resources/engine-link", "engine");
       },
       "Contents/Resources/engine-link: kind changed"},
  };
  for (const auto& c : cases) {
    // Each case tampers with its own fresh copy, so changes never add up across cases.
    const fs::path copy = dir.path() / (std::string("copy-") + c.name + ".app");
    ASSERT_TRUE(tf::platform::copy_bundle_tree(bundle, copy)) << c.name;
    EXPECT_TRUE(fs::is_symlink(copy / "Contents/Resources/engine-link")) << c.name;
    c.tamper(copy);
    const auto problem = tf::platform::verify_bundle_manifest(copy);
    if (c.message) {
      EXPECT_EQ(problem, std::optional<std::string>(c.message)) << c.name;
    } else {
      EXPECT_EQ(problem, std::nullopt) << c.name;
    }
  }
  fs::remove(bundle / tf::platform::kBundleManifestPath);
  // Without a manifest the message names the full bundle path, unlike the relative paths used for
  // entries.
  EXPECT_EQ(tf::platform::verify_bundle_manifest(bundle), bundle.string() + ": the bundle carries no manifest");
}

// A manifest that is there but cannot be read, and a file that cannot be hashed, are named with
// the read's own error (only a manifest that is not there is "no manifest", above).
TEST(Manifest, AnUnreadableManifestOrFileCarriesTheReadsError) {
  TempDir dir;
  tf::testing::WithoutFileAccessOverride as_a_user;  // verify runs on this thread
  using Text = std::function<std::string(const fs::path& bundle)>;
  const auto manifest = [](const fs::path& b) { return b / tf::platform::kBundleManifestPath; };
  // Builds the expected text as the manifest's full path, a colon and the read's error.
  const auto manifest_error = [&](std::string text) -> Text {
    return [=](const fs::path& b) { return manifest(b).string() + ": " + text; };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    Text message;
    // Marks the rows that rely on mode bits blocking a read.
    bool needs_mode_000 = false;
  };
  const Case cases[] = {
      {"a FIFO",
       [&](const fs::path& b) {
         fs::remove(manifest(b));
         ASSERT_EQ(::mkfifo(manifest(b).c_str(), 0600), 0);
       },
       manifest_error("not a regular file: a FIFO")},
      {"over 16 MiB", [&](const fs::path& b) { fs::resize_file(manifest(b), (16u << 20) + 1); },
       manifest_error("File too large (os error 27)")},
      {"a manifest of mode 000", [&](const fs::path& b) { fs::permissions(manifest(b), fs::perms::none); },
       manifest_error("Permission denied (os error 13)"), true},
      {"a file of mode 000", [](const fs::path& b) { fs::permissions(b / "Contents/Info.plist", fs::perms::none); },
       [](const fs::path&) { return std::string("Contents/Info.plist: Permission denied (os error 13)"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_mode_000 && !as_a_user.active() && ::geteuid() == 0) continue;  // root reads it all the same
    const fs::path bundle = dir.path() / (std::string(c.name) + ".app");
    make_bundle(bundle);
    fs::create_directories(bundle / "Contents/Resources");
    ASSERT_TRUE(tf::platform::write_bundle_manifest(bundle));
    c.spoil(bundle);
    // The expected text is built from this case's bundle path, since the manifest path inside it
    // differs per case.
    EXPECT_EQ(tf::platform::verify_bundle_manifest(bundle), std::optional<std::string>(c.message(bundle)));
  }
}

TEST(Manifest, CopyFailuresCarryTheToolsStatus) {
  TempDir dir;
  auto missing = tf::platform::copy_bundle_tree(dir.path() / "none.app", dir.path() / "out.app");
  ASSERT_FALSE(missing);
  // A failed copy reports the `cp` tool's exit status.
  EXPECT_EQ(missing.error(), "cp exited with exit status: 1");
}

TEST(BoundedRun, OutputInTimeAndAHangingGroupKilledAtTheBound) {
  tf::platform::SpawnOptions quick;
  quick.program = "/bin/sh";
  quick.args = {"-c", "echo one; echo two"};
  // Twenty seconds is a generous bound for two echoes; the result reports `in_time`, a status and
  // the output.
  auto done = tf::platform::run_bounded(quick, std::chrono::seconds(20));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->in_time);
  EXPECT_TRUE(done->status->success());
  EXPECT_EQ(done->output, "one\ntwo\n");

  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  tf::platform::SpawnOptions hang;
  hang.program = "/bin/sh";
  // The script prints, starts a background `sleep 1000`, writes its pid to `$1` (`sh` fills `$0`)
  // and waits. The run therefore outlasts the 300 ms bound by far.
  hang.args = {"-c", "echo early; sleep 1000 & echo $! > \"$1\"; wait", "sh", pid_file.string()};
  auto cut = tf::platform::run_bounded(hang, std::chrono::milliseconds(300));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->in_time);
  // A run cut at the bound has no exit status, but the output written before the kill is kept.
  EXPECT_EQ(cut->status, std::nullopt);
  EXPECT_EQ(cut->output, "early\n");
  // The grandchild in the same group was killed with it (gone, or a zombie awaiting its reaper).
  const pid_t grandchild = std::stoi(read_file(pid_file));
  std::string stat;
  // Polls for up to four seconds. An empty read of the stat file counts as gone, and `) Z` marks
  // the zombie state.
  EXPECT_TRUE(tf::testing::eventually(
      [&] {
        stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
      },
      std::chrono::seconds(4)))
      << stat;
}

}  // namespace
}  // namespace tallowfinch::install_guard
