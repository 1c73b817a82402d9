// The move into the Applications folder as one table of outcomes: fixture bundles, scripted
// dialogs and fake tools around the real staging copy, verification, Trash and rename.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>

#include "install_guard/guard.hpp"
#include "tf/platform/bundle_copy.hpp"
#include "tf/platform/trash.hpp"
#include "tf/testing/bundle_folder.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/log_capture.hpp"

namespace tallowfinch::install_guard {
namespace {

namespace fs = std::filesystem;
using tf::platform::MessageDialog;
using tf::testing::make_bundle;
using tf::testing::read_file;
using tf::testing::TempDir;
using tf::testing::write_file;

// Each row gets a fresh World: a temporary root holding home and the Applications folder, a log
// capture, an environment override, and the live guard services with their dialog, copy, restore,
// lock and relaunch wrapped or replaced, so the checks see what the guard asked for.
struct World {
  TempDir dir;
  fs::path root, home, trash;
  InstallLayout layout;
  tf::testing::LogCapture log;
  tf::testing::ScopedEnv env;
  std::vector<MessageDialog> dialogs;
  std::vector<std::string> answers;  // button labels to press, in order; "" closes; "no display"
  std::vector<std::string> copied_from;
  // What the guard passed to relaunch; the table expects volume set only for the row whose source
  // is on Volumes/Installer.
  struct Relaunch {
    pid_t pid;
    fs::path app;
    std::optional<fs::path> volume;
  };
  std::optional<Relaunch> relaunch;
  bool lock_released = false;
  // Counts calls to restore_trashed: the row whose Trash gives back an absolute place expects 1,
  // the row whose Trash gives back "~/.Trash" expects 0.
  int restores = 0;
  GuardServices services;

  // root is the temporary folder with symlinks resolved, and every other path is built from it.
  // XDG_DATA_HOME points under home, so the live trash_item writes into home/.local/share/Trash,
  // which `trash` names for the checks.
  World() {
    root = fs::canonical(dir.path());
    home = root / "home";
    layout = {root / "Applications", root / "Volumes"};
    fs::create_directories(layout.applications);
    env.set("XDG_DATA_HOME", (home / ".local/share").string());
    trash = home / ".local/share/Trash";
    services = live_guard_services(root / "instance.lock");
    // A fixed pid makes the staging name predictable (.tallowFinch-incoming-4242.app) and gives
    // the relaunch check its expected pid.
    services.pid = 4242;
    // Records each dialog and takes the next queued answer. "" or an empty queue presses nothing,
    // so button stays nullopt. "no display" returns a default DialogAnswer. Example: answers
    // {"Move to Applications", "OK"} pick button 1 of {"Not now", "Move to Applications"}, then
    // button 0 of {"OK"}.
    services.dialog = [this](const MessageDialog& d) {
      dialogs.push_back(d);
      tf::platform::DialogAnswer answer{true, std::nullopt};
      const std::string press = answers.empty() ? "" : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      if (press == "no display") return tf::platform::DialogAnswer{};
      for (std::size_t i = 0; i < d.buttons.size(); ++i) {
        if (d.buttons[i] == press) answer.button = i;
      }
      return answer;
    };
    // Copy and restore still do the real work and only record what was asked. A row's arrange runs
    // after this, so a row that replaces copy_bundle leaves copied_from empty.
    auto real_copy = services.copy_bundle;
    services.copy_bundle = [this, real_copy](const fs::path& from, const fs::path& to) {
      copied_from.push_back(from.string());
      return real_copy(from, to);
    };
    auto real_restore = services.restore_trashed;
    services.restore_trashed = [this, real_restore](const fs::path& from, const fs::path& to) {
      ++restores;
      return real_restore(from, to);
    };
    // Lock release and relaunch are replaced outright: the guard's calls only set these fields,
    // and nothing is relaunched.
    services.release_lock = [this] { lock_released = true; };
    services.relaunch = [this](pid_t pid, const fs::path& app, const std::optional<fs::path>& volume) {
      relaunch = Relaunch{pid, app, volume};
    };
  }
  fs::path destination() const { return layout.destination(); }
  // Where the guard stages the new copy inside Applications; every row expects it gone afterwards.
  fs::path staging() const { return layout.applications / ".tallowFinch-incoming-4242.app"; }
  // A bundle with its manifest and a marker of which one it is.
  void bundle(const fs::path& at, const std::string& marker) {
    make_bundle(at);
    write_file(at / "Contents/Resources/which", marker);
    // The manifest is written after the marker, so "which" is listed in it. A file added later, as
    // in the "copy does not verify" row, is not listed, and verification names it.
    ASSERT_TRUE(tf::platform::write_bundle_manifest(at));
  }
};

// Fixed ending appended to every failure dialog's text.
const std::string kTail =
    ".\n\ntallowFinch will keep running from where it is. You can drag it into your Applications folder yourself.";

struct Row {
  const char* name;
  const char* source;  // relative to the root
  bool old_copy;       // a bundle already at D
  // Fed in order to the dialog fake, one per dialog shown.
  std::vector<std::string> answers;
  // Runs after the old and new bundles are made and before the answers are queued, so it can
  // replace services or change the source on disk.
  std::function<void(World&)> arrange;
  GuardOutcome outcome;
  // The offer's message must contain this ("" when no offer is expected).
  std::string offer_contains;
  // The failure dialog's text without the fixed tail, with {A} for the Applications folder ("" none).
  std::string failure;
  // What sits at D afterwards: "new", "old" or "" (nothing).
  std::string at_destination;
  // Both the bundle under Trash/files and its .trashinfo entry are expected, or neither.
  bool old_in_trash;
};

// For each row, the test runs install_guard once and checks the outcome, the dialogs, the log
// line, what lies at the destination and in the Trash, the lock and the relaunch.
TEST(MoveIntoApplications, TableOfOutcomes) {
  const Row rows[] = {
      {"moved from Downloads, older copy to the Trash",
       "home/Downloads/tallowFinch.app",
       true,
       {"Move to Applications"},
       nullptr,
       GuardOutcome::moved,
       "running from your Downloads folder.",
       "",
       "new",
       true},
      {"moved from a disk image, volume remembered",
       "Volumes/Installer/tallowFinch.app",
       false,
       {"Move to Applications"},
       [](World& w) {
         // Only the Installer volume counts as a disk image, so the offer asks to eject it and
         // relaunch receives that volume.
         w.services.is_disk_image = [&w](const fs::path& v) { return v == w.root / "Volumes/Installer"; };
       },
       GuardOutcome::moved,
       "restart from Applications and eject the installer disk.",
       "",
       "new",
       false},
      {"moved from an external disk, nothing to eject",
       "Volumes/Ext/tallowFinch.app",
       false,
       {"Move to Applications"},
       [](World& w) { w.services.is_disk_image = [](const fs::path&) { return false; }; },
       GuardOutcome::moved,
       "then restart from Applications.",
       "",
       "new",
       false},
      {"translocated: copied from the source behind the mount",
       "private/AppTranslocation/X/d/tallowFinch.app",
       false,
       {"Move to Applications"},
       [](World& w) {
         // The translocated source path itself is never made. The bundle lives in Downloads, and
         // translocated_source points there, so the copy must be taken from Downloads.
         w.bundle(w.root / "home/Downloads/tallowFinch.app", "new");
         w.services.translocated_source = [&w](const fs::path&) {
           return std::optional<fs::path>(w.root / "home/Downloads/tallowFinch.app");
         };
       },
       GuardOutcome::moved,
       "running from your Downloads folder.",
       "",
       "new",
       false},
      {"a second bundle in Applications, older copy trashed",
       "Applications/tallowFinch 2.app",
       true,
       {"Move to Applications"},
       nullptr,
       GuardOutcome::moved,
       "\u201c{A}\u201d",
       "",
       "new",
       true},
      {"declined",
       "home/Desktop/tallowFinch.app",
       true,
       {"Not now"},
       nullptr,
       GuardOutcome::declined,
       "The tallowFinch already in Applications will be moved to the Trash.",
       "",
       "old",
       false},
      {"dialog closed",
       "home/Desktop/tallowFinch.app",
       false,
       {""},
       nullptr,
       GuardOutcome::declined,
       "running from your Desktop folder.",
       "",
       "",
       false},
      {"no display",
       "home/Desktop/tallowFinch.app",
       false,
       {"no display"},
       nullptr,
       GuardOutcome::declined,
       "running from your Desktop folder.",
       "",
       "",
       false},
      {"already in Applications",
       "Applications/tallowFinch.app",
       false,
       {},
       nullptr,
       GuardOutcome::not_offered,
       "",
       "",
       "new",
       false},
      {"development build",
       "home/src/target/release/tallowFinch.app",
       false,
       {},
       nullptr,
       GuardOutcome::not_offered,
       "",
       "",
       "",
       false},
      {"copy fails",
       "home/Downloads/tallowFinch.app",
       true,
       {"Move to Applications", "OK"},
       [](World& w) {
         // Leaves a half copy in staging whose Contents folder has no write permission, then
         // reports failure. The row still expects staging gone and the old copy untouched at D.
         w.services.copy_bundle = [](const fs::path&, const fs::path& to) -> tf::Status<std::string> {
           write_file(to / "Contents/partial", "half");
           fs::permissions(to / "Contents", fs::perms::owner_read | fs::perms::owner_exec);
           return tf::err(std::string("cp exited with exit status: 1"));
         };
       },
       GuardOutcome::failed,
       "",
       "copying tallowFinch failed: cp exited with exit status: 1",
       "old",
       false},
      {"copy does not verify",
       "home/Downloads/tallowFinch.app",
       true,
       {"Move to Applications", "OK"},
       [](World& w) { write_file(w.root / "home/Downloads/tallowFinch.app/Contents/Resources/extra", "x"); },
       GuardOutcome::failed,
       "",
       "the copy did not verify (Contents/Resources/extra: not in the manifest); your existing copy was left alone",
       "old",
       false},
      {"older copy cannot go to the Trash",
       "home/Downloads/tallowFinch.app",
       true,
       {"Move to Applications", "OK"},
       [](World& w) {
         // With the Trash refusing, the old copy stays at D and nothing lands in the Trash.
         w.services.trash_item = [](const fs::path&) -> tf::Result<fs::path, std::string> {
           return tf::err(std::string("Permission denied (os error 13)"));
         };
       },
       GuardOutcome::failed,
       "",
       "couldn't move the older tallowFinch to the Trash (Permission denied (os error 13)); it was left alone",
       "old",
       false},
      {"rename fails, older copy rolled back from the Trash",
       "home/Downloads/tallowFinch.app",
       true,
       {"Move to Applications", "OK"},
       [](World& w) {
         // The real Trash move succeeds, then staging is moved away so the final rename finds
         // nothing. The guard then restores the old copy from the absolute Trash place it was
         // given: one restore, no .trashinfo left, "old" back at D.
         w.services.trash_item = [&w](const fs::path& item) {
           auto moved = tf::platform::trash_item(item);
           fs::rename(w.staging(), w.root / "stolen.app");  // the rename then finds nothing to move
           return moved;
         };
       },
       GuardOutcome::failed,
       "",
       "couldn't put the new copy in place: No such file or directory (os error 2)",
       "old",
       false},
      {"rename fails, Trash gave no absolute place: no rollback",
       "home/Downloads/tallowFinch.app",
       true,
       {"Move to Applications", "OK"},
       [](World& w) {
         // The old copy is moved aside by hand, and a non-absolute place is returned. Nothing is
         // restored, so D ends empty.
         w.services.trash_item = [&w](const fs::path& item) -> tf::Result<fs::path, std::string> {
           fs::rename(item, w.root / "elsewhere.app");
           fs::rename(w.staging(), w.root / "stolen.app");
           return fs::path("~/.Trash");
         };
       },
       GuardOutcome::failed,
       "",
       "couldn't put the new copy in place: No such file or directory (os error 2)",
       "",
       false},
      {"read-only Applications folder",
       "home/Downloads/tallowFinch.app",
       true,
       {"Move to Applications", "OK"},
       [](World& w) {
         // Bind-mounts Applications onto itself and remounts it read-only; this needs mount
         // privilege, and the asserts stop the row without it. The row's end undoes the mount.
         const auto a = w.layout.applications;
         ASSERT_EQ(::mount(a.c_str(), a.c_str(), nullptr, MS_BIND, nullptr), 0);
         ASSERT_EQ(::mount(nullptr, a.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
       },
       GuardOutcome::failed,
       "",
       "this Mac account can't add apps to {A}",
       "old",
       false},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    const fs::path source = w.root / row.source;
    // The old bundle sits at the destination, marked "old"; every source except the translocated
    // one is marked "new".
    if (row.old_copy) w.bundle(w.destination(), "old");
    if (std::string(row.source) == "Applications/tallowFinch.app") w.bundle(source, "new");
    else if (std::string(row.name).rfind("translocated", 0) != 0) w.bundle(source, "new");
    if (row.arrange) row.arrange(w);
    w.answers = row.answers;
    const std::string a = w.layout.applications.string();
    // Replaces each {A} with the Applications folder's path.
    auto fill = [&](std::string text) {
      for (auto at = text.find("{A}"); at != std::string::npos; at = text.find("{A}")) text.replace(at, 3, a);
      return text;
    };

    const GuardOutcome outcome = install_guard(source, w.home, w.layout, w.services);
    EXPECT_EQ(outcome, row.outcome);

    // The offer.
    if (row.outcome == GuardOutcome::not_offered) {
      EXPECT_TRUE(w.dialogs.empty());
    } else {
      ASSERT_FALSE(w.dialogs.empty());
      const auto& offer = w.dialogs.front();
      EXPECT_EQ(offer.title, "Move tallowFinch to your Applications folder?");
      EXPECT_EQ(offer.level, tf::platform::DialogLevel::informational);
      EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Not now", "Move to Applications"}));
      EXPECT_NE(offer.text.find(fill(row.offer_contains)), std::string::npos) << offer.text;
    }
    // The failure report.
    if (!row.failure.empty()) {
      ASSERT_EQ(w.dialogs.size(), 2u);
      EXPECT_EQ(w.dialogs[1].title, "tallowFinch could not be moved");
      EXPECT_EQ(w.dialogs[1].level, tf::platform::DialogLevel::warning);
      EXPECT_EQ(w.dialogs[1].buttons, std::vector<std::string>{"OK"});
      EXPECT_EQ(w.dialogs[1].text, fill(row.failure) + kTail);
      EXPECT_EQ(w.log.lines(),
                std::vector<std::string>{"[tallowfinch] install guard: move failed: " + fill(row.failure) + "\n"});
    }
    // The outcome on disk.
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.staging()))) << "staging left behind";
    // The marker at D tells the new copy from the old one; "" when nothing is there.
    const std::string at_d = fs::exists(w.destination()) ? read_file(w.destination() / "Contents/Resources/which") : "";
    EXPECT_EQ(at_d, row.at_destination);
    const fs::path trashed = w.trash / "files/tallowFinch.app";
    EXPECT_EQ(fs::exists(trashed), row.old_in_trash);
    EXPECT_EQ(fs::exists(w.trash / "info/tallowFinch.app.trashinfo"), row.old_in_trash);
    if (row.old_in_trash) {
      EXPECT_EQ(read_file(trashed / "Contents/Resources/which"), "old");
    }

    // A moved outcome must leave a copy that verifies against its manifest, the lock released, and
    // a relaunch of the destination with pid 4242.
    if (row.outcome == GuardOutcome::moved) {
      EXPECT_EQ(tf::platform::verify_bundle_manifest(w.destination()), std::nullopt);
      EXPECT_TRUE(w.lock_released);
      ASSERT_TRUE(w.relaunch);
      EXPECT_EQ(w.relaunch->pid, 4242);
      EXPECT_EQ(w.relaunch->app, w.destination());
      const bool image = std::string(row.source).rfind("Volumes/Installer", 0) == 0;
      EXPECT_EQ(w.relaunch->volume, image ? std::optional<fs::path>(w.root / "Volumes/Installer") : std::nullopt);
      const fs::path copied = w.copied_from.at(0);
      // The log names the old copy as Some("path") when it went to the Trash, else None.
      const std::string old = row.old_in_trash ? "Some(\"" + trashed.string() + "\")" : "None";
      EXPECT_EQ(w.log.lines(),
                std::vector<std::string>{"[tallowfinch] install guard: moved " + copied.string() + " -> " +
                                         w.destination().string() + " (old copy -> " + old + ")\n"});
    } else {
      EXPECT_FALSE(w.lock_released);
      EXPECT_FALSE(w.relaunch);
    }
    // The checks below apply only to the rows whose names they match.
    if (std::string(row.name) == "no display") {
      EXPECT_EQ(w.log.lines(), std::vector<std::string>{"[tallowfinch] install guard: no display to offer the move to "
                                                        "Applications — continuing as if declined\n"});
    }
    if (std::string(row.name).rfind("translocated", 0) == 0) {
      EXPECT_EQ(w.copied_from, std::vector<std::string>{(w.root / "home/Downloads/tallowFinch.app").string()});
    }
    if (std::string(row.name).rfind("rename fails, older", 0) == 0) {
      EXPECT_EQ(w.restores, 1);
      EXPECT_FALSE(fs::exists(w.trash / "info/tallowFinch.app.trashinfo"));
    }
    if (std::string(row.name).rfind("rename fails, Trash gave", 0) == 0) {
      EXPECT_EQ(w.restores, 0);
    }
    // MNT_DETACH unmounts lazily, even while something still uses the mount.
    if (std::string(row.name) == "read-only Applications folder") {
      ::umount2(w.layout.applications.c_str(), MNT_DETACH);
    }
  }
}

}  // namespace
}  // namespace tallowfinch::install_guard
