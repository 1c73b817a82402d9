// The relaunch script: waits for the parent to end, starts the moved copy's executable in a new
// session, and unmounts the volume, retrying while it is busy. Paths with shell syntax in them
// arrive as arguments and are never run.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "install_guard/host.hpp"
#include "tf/platform/mounts.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/bundle_folder.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/wait.hpp"

namespace tallowfinch::install_guard {
namespace {

namespace fs = std::filesystem;
using tf::testing::make_bundle;
using tf::testing::read_file;
using tf::testing::TempDir;
using tf::testing::write_file;

bool mounted(const fs::path& where) {
  for (const auto& m : tf::platform::parse_mountinfo(tf::platform::read_mountinfo())) {
    if (m.mount_point == where) return true;
  }
  return false;
}

TEST(Relaunch, MovedCopyStartsAfterTheParentAndTheVolumeIsDetachedWithRetries) {
  TempDir dir;
  // fs::canonical resolves any symlink in the temporary path, so the volume path matches the mount
  // point that mounted() finds in mountinfo.
  const fs::path root = fs::canonical(dir.path());
  // Working in root means any injected touch would create its file here, where the loop at the end
  // looks for it.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  // The folder name holds a semicolon, a command substitution and unbalanced quotes; if the
  // relaunch ran the path through a shell, pwned-app would appear in root.
  const fs::path app = root / "Apps; echo $(touch pwned-app) 'q\"" / "tallowFinch.app";
  make_bundle(app);
  write_file(app / "Contents/MacOS/tallowfinch",
             "#!/bin/sh\n"
             "if kill -0 \"$TF_TEST_PARENT\" 2>/dev/null; then a=alive; else a=gone; fi\n"
             "set -- $(cat /proc/$$/stat)\n"
             "echo \"$a $$ $6\" > \"$TF_TEST_MARKER.tmp\" && mv \"$TF_TEST_MARKER.tmp\" \"$TF_TEST_MARKER\"\n");
  // owner_all includes execute, which the relaunch needs to start the script.
  fs::permissions(app / "Contents/MacOS/tallowfinch", fs::perms::owner_all);
  // The volume name carries both $( ) and backtick substitution; neither may run when it is passed
  // to unmount.
  const fs::path volume = root / "Volumes" / "Installer $(touch pwned-volume) `touch pwned-tick`";
  fs::create_directories(volume);
  // Mounting tmpfs needs mount privilege; without it the assert stops the test here.
  ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m"), 0);
  ASSERT_TRUE(mounted(volume));

  // Keeps the volume busy for a while: the first unmount tries fail.
  tf::platform::SpawnOptions holder_options;
  // sleep 2 with its working directory inside the volume holds it busy for about two seconds, so
  // unmount attempts before then fail and only a retry succeeds.
  holder_options.program = "/bin/sleep";
  holder_options.args = {"2"};
  holder_options.working_dir = volume;
  auto holder = tf::platform::spawn(holder_options);
  ASSERT_TRUE(holder);
  tf::platform::SpawnOptions parent_options;
  parent_options.program = "/bin/sleep";
  parent_options.args = {"1000"};
  auto parent = tf::platform::spawn(parent_options);
  ASSERT_TRUE(parent);

  const fs::path marker = root / "marker";
  tf::testing::ScopedEnv env;
  // The relaunched script reads these two variables, so they are set before relaunch_after_exit
  // starts it.
  env.set("TF_TEST_PARENT", std::to_string(parent->pid()));
  env.set("TF_TEST_MARKER", marker.string());
  relaunch_after_exit(parent->pid(), app, volume);
  // Half a second with the parent still alive: the marker must not exist yet, or the relaunch did
  // not wait.
  tf::platform::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker)) << "started before the parent ended";
  ASSERT_TRUE(parent->kill());
  // Reaping matters: a killed but unreaped child is a zombie that still answers kill -0, and the
  // script would then record alive.
  ASSERT_TRUE(parent->wait());

  EXPECT_TRUE(tf::testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(30)));
  const std::string seen = read_file(marker);
  ASSERT_FALSE(seen.empty());
  std::istringstream words(seen);
  std::string state, pid, sid;
  words >> state >> pid >> sid;
  EXPECT_EQ(state, "gone");
  // A process's pid equals its session id only when it leads its own session.
  EXPECT_EQ(pid, sid) << "not in a session of its own";

  // Allows up to 30 s, well beyond the holder's two seconds, for the retries to detach the volume.
  EXPECT_TRUE(tf::testing::eventually([&] { return !mounted(volume); }, std::chrono::seconds(30)));
  (void)holder->wait();
  // Checks each injected command's file; finding one would mean a path was run by a shell.
  for (const char* name : {"pwned-app", "pwned-volume", "pwned-tick"}) EXPECT_FALSE(fs::exists(root / name)) << name;
  // Leaves root so the process no longer sits inside the directory TempDir removes.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(Relaunch, WithoutAVolumeNothingIsUnmounted) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path app = root / "Applications/tallowFinch.app";
  make_bundle(app);
  const fs::path marker = root / "marker";
  // The script writes its arguments to the marker; with none, echo writes only a newline.
  write_file(app / "Contents/MacOS/tallowfinch", "#!/bin/sh\necho \"$@\" > \"" + marker.string() + "\"\n");
  fs::permissions(app / "Contents/MacOS/tallowfinch", fs::perms::owner_all);
  const fs::path volume = root / "Volumes/Keep";
  fs::create_directories(volume);
  // A mounted volume that must survive a relaunch given no volume.
  ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m"), 0);
  relaunch_after_exit(999999, app, std::nullopt);  // no such process: starts at once
  EXPECT_TRUE(tf::testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(30)));
  EXPECT_EQ(read_file(marker), "\n");  // no arguments
  // Still mounted: with std::nullopt the relaunch unmounts nothing.
  EXPECT_TRUE(mounted(volume));
  ::umount2(volume.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tallowfinch::install_guard
