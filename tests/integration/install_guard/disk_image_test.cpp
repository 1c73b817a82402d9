// A copy on a real disk image (a loop-mounted file system under the Volumes folder): the scan
// lists it with "eject", the notice names the volume, and trash_duplicate_copy unmounts it and
// frees its loop device, answering "the disk image is busy" while something still uses it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "install_guard/banner.hpp"
#include "install_guard/duplicates.hpp"
#include "tf/platform/mounts.hpp"
#include "tf/platform/process.hpp"
#include "tf/platform/trash.hpp"
#include "tf/testing/bundle_folder.hpp"
#include "tf/testing/files.hpp"

namespace tallowfinch::install_guard {
namespace {

namespace fs = std::filesystem;
using tf::testing::make_bundle;
using tf::testing::TempDir;

int run(const std::string& program, std::vector<std::string> args) {
  tf::platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdin_mode = tf::platform::Stdio::null;
  options.stdout_mode = tf::platform::Stdio::null;
  auto child = tf::platform::spawn(options);
  if (!child) return -1;
  auto status = child->wait();
  return status && status->exited() ? status->code() : -1;
}

std::optional<tf::platform::MountEntry> mount_at(const fs::path& where) {
  for (const auto& m : tf::platform::parse_mountinfo(tf::platform::read_mountinfo())) {
    if (m.mount_point == where) return m;
  }
  return std::nullopt;
}

TEST(DiskImage, ListedAsEjectAndDetachedByTheCommand) {
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices in this sandbox";
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path image = root / "tallowFinch.img";
  const fs::path volume = root / "Volumes/tallowFinch Installer";
  fs::create_directories(volume);
  ASSERT_EQ(run("/usr/bin/truncate", {"-s", "16M", image.string()}), 0);
  ASSERT_EQ(run("/sbin/mkfs.ext4", {"-q", "-F", image.string()}), 0);
  ASSERT_EQ(run("/bin/mount", {"-o", "loop", image.string(), volume.string()}), 0);
  const auto mounted = mount_at(volume);
  ASSERT_TRUE(mounted);
  ASSERT_TRUE(tf::platform::is_loop_device(mounted->source));
  EXPECT_EQ(tf::platform::loop_backing_file(mounted->source), image);
  make_bundle(volume / "tallowFinch.app");

  ScanEnv env;
  env.layout = {root / "Applications", root / "Volumes"};
  env.mounts = live_mount_table();
  env.workspace = [] { return std::vector<fs::path>{}; };
  env.search = [&] { return bounded_search("/usr/bin/find", search_arguments({env.layout.volumes})); };
  const auto copies = find_duplicate_copies(env);
  ASSERT_EQ(copies, (std::vector<DuplicateCopy>{{volume / "tallowFinch.app", DuplicateAction::eject}}));
  const auto notices = duplicate_notices(copies, env.layout);
  EXPECT_EQ(notices.at(0).text, "tallowFinch is also on a mounted disk image (" + volume.string() +
                                    ") — eject it so it doesn't show up as a second app.");
  EXPECT_EQ(notices.at(0).button, "Eject");

  // Busy while a process works inside the volume.
  tf::platform::SpawnOptions holder_options;
  holder_options.program = "/bin/sleep";
  holder_options.args = {"1000"};
  holder_options.working_dir = volume;
  auto holder = tf::platform::spawn(holder_options);
  ASSERT_TRUE(holder);
  const auto busy = trash_duplicate_copy_impl((volume / "tallowFinch.app").string(), env, tf::platform::trash_item,
                                              live_detach_volume());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "the disk image is busy");
  EXPECT_TRUE(mount_at(volume));
  ASSERT_TRUE(holder->kill());
  ASSERT_TRUE(holder->wait());

  replace_duplicate_copies(copies);
  const auto ejected = trash_duplicate_copy_impl((volume / "tallowFinch.app").string(), env, tf::platform::trash_item,
                                                 live_detach_volume());
  ASSERT_TRUE(ejected) << ejected.error().display();
  EXPECT_EQ(*ejected, "ejected");
  EXPECT_FALSE(mount_at(volume));
  EXPECT_EQ(tf::platform::loop_backing_file(mounted->source), std::nullopt);  // the loop device is free
  EXPECT_TRUE(duplicate_copies().empty());
}

// The unmount through a stand-in for umount: its answer is the tool's exit status, a tool that
// cannot start is its error's text, and one that hangs is killed at the limit.
TEST(DetachVolume, TheUnmountAnswersWithinItsLimit) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: no such program
    tf::Result<int, std::string> answer;
  };
  const std::vector<Case> cases = {
      {"detaches", "exit 0\n", 0},
      {"busy", "exit 32\n", 32},
      {"hangs", "exec /bin/sleep 1000\n", tf::err(std::string(kDetachTooLong))},
      {"missing", std::nullopt, tf::err(std::string("No such file or directory (os error 2)"))},
  };
  TempDir dir;
  const fs::path volume = dir.path() / "Volumes/tallowFinch Installer";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tool = dir.path() / c.name;
    const fs::path marks = dir.path() / (std::string(c.name) + ".log");
    if (c.body) {
      // Records its pid and arguments, then does what the case says.
      tf::testing::write_file(tool, "#!/bin/sh\necho \"$$ $*\" > '" + marks.string() + "'\n" + *c.body);
      fs::permissions(tool, fs::perms::owner_all);
    }
    const auto answer = live_detach_volume(tool, std::chrono::milliseconds(300))(volume);
    ASSERT_EQ(answer.ok(), c.answer.ok()) << (answer.ok() ? std::to_string(*answer) : answer.error());
    if (answer.ok()) {
      EXPECT_EQ(*answer, *c.answer);
    } else {
      EXPECT_EQ(answer.error(), c.answer.error());
    }
    if (!c.body) continue;
    const std::string logged = tf::testing::read_file(marks);
    const auto space = logged.find(' ');
    ASSERT_NE(space, std::string::npos) << logged;
    EXPECT_EQ(logged.substr(space + 1), "-d " + volume.string() + "\n");
    // Reaped by the run: nothing of it is left.
    EXPECT_FALSE(tf::platform::process_exists(std::stoi(logged.substr(0, space))));
  }
}

}  // namespace
}  // namespace tallowfinch::install_guard
