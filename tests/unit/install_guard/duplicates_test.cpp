// The duplicate scan over a fixture tree, the replies and errors of trash_duplicate_copy, the list
// command's JSON, the notices and the banner script's items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "install_guard/banner.hpp"
#include "install_guard/commands.hpp"
#include "install_guard/duplicates.hpp"
#include "tf/platform/trash.hpp"
#include "tf/testing/bundle_folder.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/thread_start.hpp"

namespace tallowfinch::install_guard {
namespace {

namespace fs = std::filesystem;
using tf::testing::make_bundle;
using tf::testing::TempDir;
using tf::testing::write_file;

// Builds a fixture tree under a temporary root and runs the duplicate scan over it through a fake
// mount table, workspace list and search output. The tree holds the running copy, a Downloads
// copy, copies under excluded folders (node_modules, the Trash, build, a backup database) and a
// bundle with another identifier. It also holds a bundle whose plist holds the identifier only
// inside a note, links to both copies, copies on an installer image and an external disk, and a
// `.apps` look-alike. The tests check the scan's filtering and order, the list JSON, the trash and
// eject replies, and the notice and banner texts. `replace_duplicate_copies` sets a process-wide
// list, which `TearDown` empties so one test's list never reaches the next.
class DuplicateScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical so the expected paths match the paths the scan resolves, even when the temporary
    // folder itself sits behind a link.
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    // Points the freedesktop Trash inside the fixture home. The copy already under `Trash/files`
    // then collides with the copy trashed later, which is why that one lands as `.2`.
    env_vars_.set("XDG_DATA_HOME", (home_ / ".local/share").string());
    // Replaces the fixed Applications and Volumes folders with folders under the root, so
    // classification never looks at the real ones.
    env_.layout = {root_ / "Applications", root_ / "Volumes"};
    own_ = root_ / "Applications/tallowFinch.app";
    make_bundle(own_);
    make_bundle(downloads_copy());
    make_bundle(home_ / "Downloads/node_modules/x/tallowFinch.app");
    make_bundle(home_ / ".local/share/Trash/files/tallowFinch.app");
    make_bundle(home_ / "build/tallowFinch.app");
    make_bundle(home_ / "Backups.backupdb/m/tallowFinch.app");
    // A bundle with a different identifier, which no scan below lists.
    make_bundle(home_ / "Other.app", "<plist><key>CFBundleIdentifier</key><string>com.example.other</string></plist>");
    // Neither its name nor a `CFBundleIdentifier` key matches; the identifier appears only as text
    // in a note. It is still listed below, so the scan's match reaches into the plist text.
    make_bundle(home_ / "Renamed.app", "<key>Note</key><string>was com.olvendra.tallowfinch.cockpit</string>");
    // `link.app` resolves to the Downloads copy and must collapse into that one entry;
    // `own-link.app` resolves to the running copy and is dropped with it.
    fs::create_directory_symlink(downloads_copy(), home_ / "link.app");
    fs::create_directory_symlink(own_, home_ / "own-link.app");
    make_bundle(installer_copy());
    make_bundle(root_ / "Volumes/Ext/tallowFinch.app");
    // Holds a bundle with the right identifier but ends in `.apps`, and no expected list includes
    // it.
    make_bundle(home_ / "tallowFinch.apps");
    env_.own_paths = {own_};
    // Mount table in mountinfo form with the root, a read-only iso9660 installer on a loop device
    // and an ext4 external disk. The copy on the first gets `eject` and the copy on the second
    // gets `trash`.
    const std::string mounts = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n30 22 7:1 / " +
                               (root_ / "Volumes/Installer").string() + " ro - iso9660 /dev/loop1 ro\n31 22 8:17 / " +
                               (root_ / "Volumes/Ext").string() + " rw - ext4 /dev/sdb1 rw\n";
    env_.mounts = [mounts] { return mounts; };
    // The workspace adds the Downloads copy and the running copy, so the Downloads copy is found
    // even when the search gives nothing.
    env_.workspace = [this] { return std::vector<fs::path>{downloads_copy(), own_}; };
    // Besides the fixture copies, the search output has a blank line, the Renamed path with the
    // `/System/Volumes/Data` prefix (listed below without it) and a path that does not exist; none
    // of these adds an entry of its own.
    const std::string lines[] = {downloads_copy().string(),
                                 "   ",
                                 (home_ / "Downloads/node_modules/x/tallowFinch.app").string(),
                                 (home_ / ".local/share/Trash/files/tallowFinch.app").string(),
                                 (home_ / "build/tallowFinch.app").string(),
                                 (home_ / "Backups.backupdb/m/tallowFinch.app").string(),
                                 (home_ / "Other.app").string(),
                                 "/System/Volumes/Data" + (home_ / "Renamed.app").string(),
                                 (home_ / "link.app").string(),
                                 (home_ / "own-link.app").string(),
                                 installer_copy().string(),
                                 (root_ / "Volumes/Ext/tallowFinch.app").string(),
                                 (home_ / "tallowFinch.apps").string(),
                                 (home_ / "missing.app").string()};
    std::string output;
    // CRLF endings and a trailing empty line check that the parser trims both.
    for (const auto& line : lines) output += line + "\r\n";
    output += "\n";
    env_.search = [output] { return std::optional<std::string>(output); };
  }
  // Empties the process-wide list so later tests start with no listed copies.
  void TearDown() override { replace_duplicate_copies({}); }
  fs::path downloads_copy() const { return home_ / "Downloads/tallowFinch.app"; }
  fs::path installer_copy() const { return root_ / "Volumes/Installer/tallowFinch.app"; }

  TempDir dir_;
  fs::path root_, home_, own_;
  tf::testing::ScopedEnv env_vars_;
  ScanEnv env_;
};

// Of the fourteen search lines and two workspace paths, four copies survive. They come in byte
// order of the path strings: `root_/Volumes/...` sorts before `root_/home/...` because uppercase
// `V` precedes lowercase `h`, and `Ext` precedes `Installer`.
TEST_F(DuplicateScan, FiltersDeduplicatesSortsAndPicksActions) {
  const std::vector<DuplicateCopy> expected = {
      {root_ / "Volumes/Ext/tallowFinch.app", DuplicateAction::trash},
      {installer_copy(), DuplicateAction::eject},
      {home_ / "Downloads/tallowFinch.app", DuplicateAction::trash},
      {home_ / "Renamed.app", DuplicateAction::trash},
  };
  EXPECT_EQ(find_duplicate_copies(env_), expected);

  // A search that did not answer in time loses only its own candidates.
  env_.search = [] { return std::optional<std::string>(); };
  // With no search answer only the workspace remains: the Downloads copy, while the running copy
  // stays excluded.
  EXPECT_EQ(find_duplicate_copies(env_), (std::vector<DuplicateCopy>{{downloads_copy(), DuplicateAction::trash}}));
}

// Copies whose Info.plist is a FIFO without a writer or a link to an endless device (as a mounted
// disk image may carry) are passed over: the scan ends and lists the others. It runs on a thread
// of its own so that a hung read fails the test at a generous bound instead of hanging it (the
// scan left behind keeps its own copy of the inputs).
TEST_F(DuplicateScan, AnInfoPlistThatIsAFifoOrADeviceIsPassedOver) {
  const fs::path fifo_copy = root_ / "Volumes/Ext/Fifo.app";
  const fs::path zero_copy = home_ / "Zero.app";
  fs::create_directories(fifo_copy / "Contents");
  fs::create_directories(zero_copy / "Contents");
  // A FIFO with no writer makes a plain open for reading block.
  ASSERT_EQ(::mkfifo((fifo_copy / "Contents/Info.plist").c_str(), 0600), 0);
  // `/dev/zero` never reaches end of file, so an unbounded read of it would never finish.
  fs::create_symlink("/dev/zero", zero_copy / "Contents/Info.plist");
  const auto search = env_.search;
  // Prepends the two odd copies to the fixture's search output, calling the captured earlier
  // search rather than `env_.search` itself, which would recurse.
  env_.search = [search, fifo_copy, zero_copy] {
    return std::optional<std::string>(fifo_copy.string() + "\n" + zero_copy.string() + "\n" + *search());
  };

  // The result goes into shared storage so a thread that outlives the test never writes into a
  // destroyed local.
  auto found = std::make_shared<std::vector<DuplicateCopy>>();
  ASSERT_TRUE(tf::testing::ends_within_bound(
      [found, env = std::make_shared<const ScanEnv>(env_)] { *found = find_duplicate_copies(*env); }));
  const std::vector<DuplicateCopy> expected = {
      {root_ / "Volumes/Ext/tallowFinch.app", DuplicateAction::trash},
      {installer_copy(), DuplicateAction::eject},
      {home_ / "Downloads/tallowFinch.app", DuplicateAction::trash},
      {home_ / "Renamed.app", DuplicateAction::trash},
  };
  // The result is the same four copies as without the odd ones; neither `Fifo.app` nor `Zero.app`
  // appears.
  EXPECT_EQ(*found, expected);
}

TEST_F(DuplicateScan, ListJsonAndItsOnlyError) {
  // The list command reports the stored list rather than scanning, so the scan's result is stored
  // first.
  replace_duplicate_copies(find_duplicate_copies(env_));
  auto listed = list_duplicate_copies_impl();
  ASSERT_TRUE(listed);
  // One object per copy in stored order, each with `path` and a lowercase `action` name.
  EXPECT_EQ(*listed, "[{\"path\":\"" + (root_ / "Volumes/Ext/tallowFinch.app").string() +
                         "\",\"action\":\"trash\"},{\"path\":\"" + installer_copy().string() +
                         "\",\"action\":\"eject\"},{\"path\":\"" + downloads_copy().string() +
                         "\",\"action\":\"trash\"},{\"path\":\"" + (home_ / "Renamed.app").string() +
                         "\",\"action\":\"trash\"}]");
  // Byte 0xFF can't occur in UTF-8, so serialising this path fails with the text checked below
  // instead of writing broken JSON.
  auto bad = duplicate_copies_json({{fs::path("/x/\xff.app"), DuplicateAction::trash}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "path contains invalid UTF-8 characters");
}

TEST_F(DuplicateScan, TrashAndEjectRepliesAndErrors) {
  replace_duplicate_copies(find_duplicate_copies(env_));
  // Drives the fake detach: 1 reads as a busy image, a negative value returns an OS-style error,
  // and 0 means the volume was detached. Each call records the volume it was given.
  int detach_code = 1;
  std::vector<fs::path> detached;
  const DetachVolume detach = [&](const fs::path& volume) -> tf::Result<int, std::string> {
    detached.push_back(volume);
    if (detach_code < 0) return tf::err(std::string("No such file or directory (os error 2)"));
    return detach_code;
  };
  // The real `trash_item`, which writes into the Trash that `XDG_DATA_HOME` redirected in `SetUp`.
  const TrashItem trash = tf::platform::trash_item;

  const std::string gone = (home_ / "gone.app").string();
  // A path that doesn't exist fails with the path, a colon and the OS error text.
  EXPECT_EQ(trash_duplicate_copy_impl(gone, env_, trash, detach).error().display(),
            gone + ": No such file or directory (os error 2)");
  // Only listed copies can be acted on: the running copy, a link to it, a bundle with another
  // identifier and an excluded build copy all get the same refusal.
  EXPECT_EQ(trash_duplicate_copy_impl(own_.string(), env_, trash, detach).error().display(),
            "that copy is no longer listed");
  EXPECT_EQ(trash_duplicate_copy_impl((home_ / "own-link.app").string(), env_, trash, detach).error().display(),
            "that copy is no longer listed");
  EXPECT_EQ(trash_duplicate_copy_impl((home_ / "Other.app").string(), env_, trash, detach).error().display(),
            "that copy is no longer listed");
  EXPECT_EQ(
      trash_duplicate_copy_impl((home_ / "build/tallowFinch.app").string(), env_, trash, detach).error().display(),
      "that copy is no longer listed");

  // Detach returning 1 is reported as a busy disk image.
  EXPECT_EQ(trash_duplicate_copy_impl(installer_copy().string(), env_, trash, detach).error().display(),
            "the disk image is busy");
  detach_code = -1;
  // A failing detach passes its message through unchanged, without the path prefix used for a
  // missing copy.
  EXPECT_EQ(trash_duplicate_copy_impl(installer_copy().string(), env_, trash, detach).error().display(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(duplicate_copies().size(), 4u);  // failures leave the list alone
  detach_code = 0;
  // With 0 the reply is `ejected`, and the entry leaves the list.
  EXPECT_EQ(*trash_duplicate_copy_impl(installer_copy().string(), env_, trash, detach), "ejected");
  // Detach receives the mount point of the installer volume, not the bundle path inside it.
  EXPECT_EQ(detached.back(), root_ / "Volumes/Installer");
  EXPECT_EQ(duplicate_copies().size(), 3u);

  // Through a link: the canonical copy goes to the Trash, the link itself stays.
  auto moved = trash_duplicate_copy_impl((home_ / "link.app").string(), env_, trash, detach);
  ASSERT_TRUE(moved) << moved.error().display();
  // The Trash already holds `tallowFinch.app` from `SetUp`, so this entry is numbered `.2` and
  // gets a matching `.trashinfo`.
  EXPECT_EQ(*moved, "moved to " + (home_ / ".local/share/Trash/files/tallowFinch.app.2").string());
  EXPECT_FALSE(fs::exists(downloads_copy()));
  EXPECT_TRUE(fs::is_symlink(home_ / "link.app"));
  EXPECT_TRUE(fs::exists(home_ / ".local/share/Trash/info/tallowFinch.app.2.trashinfo"));
  // Only the external-disk copy and Renamed remain once the eject and the trash have each removed
  // their entry.
  EXPECT_EQ(duplicate_copies(),
            (std::vector<DuplicateCopy>{{root_ / "Volumes/Ext/tallowFinch.app", DuplicateAction::trash},
                                        {home_ / "Renamed.app", DuplicateAction::trash}}));
  // The trashed copy does not come back as a duplicate.
  for (const auto& copy : find_duplicate_copies(env_)) EXPECT_NE(copy.path.filename(), "tallowFinch.app.2");
}

// The eject notice names the image's mount point, while the trash notice quotes the full path
// verbatim, markup and `$` patterns included. Escaping happens only in the banner's JSON, where
// `</` becomes `<\/` so the text can't close the script element.
TEST(DuplicateNotices, TextsButtonsAndTheBannerItems) {
  const std::vector<DuplicateCopy> copies = {
      {"/Volumes/tallowFinch/tallowFinch.app", DuplicateAction::eject},
      {"/home/u/</script><b>x$&$1.app", DuplicateAction::trash},
  };
  const auto notices = duplicate_notices(copies);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].text,
            "tallowFinch is also on a mounted disk image (/Volumes/tallowFinch) — eject it so it doesn't show up as a "
            "second app.");
  EXPECT_EQ(notices[0].button, "Eject");
  EXPECT_EQ(notices[1].text,
            "Another copy of tallowFinch was found at /home/u/</script><b>x$&$1.app — you can move it to the Trash.");
  EXPECT_EQ(notices[1].button, "Move to Trash");

  const std::string items = banner_items_json(notices);
  EXPECT_EQ(items.find("</"), std::string::npos);
  // `$&$1` survives into the items and into the script, so placing the items where `__ITEMS__`
  // stood does not expand replacement patterns.
  EXPECT_NE(items.find("\"path\":\"/home/u/<\\/script><b>x$&$1.app\""), std::string::npos) << items;
  const std::string script = banner_script(notices);
  EXPECT_EQ(script.find("__ITEMS__"), std::string::npos);
  EXPECT_NE(script.find("var items = " + items + ";"), std::string::npos);
  EXPECT_EQ(script.find("innerHTML"), std::string::npos);
  // A notice whose path is not valid UTF-8 is left out, leaving an empty array rather than a
  // failure.
  EXPECT_EQ(banner_items_json({{"/x/\xff", DuplicateAction::trash, "t", "b"}}), "[]");
}

TEST(DuplicateCommands, DismissStopsTheBannerForGood) {
  replace_duplicate_copies({{"/Volumes/v/tallowFinch.app", DuplicateAction::eject}});
  ASSERT_TRUE(banner_script_to_inject());
  // Dismissing answers the JSON `null` and can be repeated.
  EXPECT_EQ(*dismiss_duplicate_notice_cmd(), "null");
  EXPECT_EQ(*dismiss_duplicate_notice_cmd(), "null");
  // After a dismissal no banner script is produced, although a copy is still listed.
  EXPECT_FALSE(banner_script_to_inject());
  replace_duplicate_copies({});
}

}  // namespace
}  // namespace tallowfinch::install_guard
