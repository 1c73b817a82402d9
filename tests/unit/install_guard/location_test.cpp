// Location classes with their look-alikes, the texts of the move offer and failure, the switches
// that skip the checks, and the exclusion rule of the duplicate scan.
#include <gtest/gtest.h>

#include <map>

#include "install_guard/guard.hpp"
#include "install_guard/location.hpp"

namespace tallowfinch::install_guard {
namespace {

std::string describe(const InstallLocation& location) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, InApplications>) return "InApplications";
        if constexpr (std::is_same_v<T, InUserApplications>) return "InUserApplications";
        if constexpr (std::is_same_v<T, OnVolume>) return "OnVolume(" + v.mount.string() + ")";
        if constexpr (std::is_same_v<T, InUserFolder>) return "InUserFolder(" + v.name + ")";
        if constexpr (std::is_same_v<T, Translocated>) return "Translocated";
        if constexpr (std::is_same_v<T, DevelopmentBuild>) return "DevelopmentBuild";
        if constexpr (std::is_same_v<T, Elsewhere>) return "Elsewhere";
      },
      location);
}

struct Case {
  const char* path;
  const char* expected;
  const char* place;  // the place phrase when the move is offered, else ""
};

TEST(Classification, TableWithLookAlikes) {
  const std::filesystem::path home = "/home/ada";
  const Case cases[] = {
      {"/Applications/tallowFinch.app", "InApplications", ""},
      {"/Applications/tallowFinch.app/", "InApplications", ""},
      {"/System/Volumes/Data/Applications/tallowFinch.app", "InApplications", ""},
      {"/System/Volumes/DataX/Applications/tallowFinch.app", "Elsewhere",
       "\u201c/System/Volumes/DataX/Applications\u201d"},
      {"/Applications/tallowFinch 2.app", "Elsewhere", "\u201c/Applications\u201d"},
      {"/Applications/Tools/tallowFinch.app", "Elsewhere", "\u201c/Applications/Tools\u201d"},
      {"/Applicationsx/tallowFinch.app", "Elsewhere", "\u201c/Applicationsx\u201d"},
      {"/home/ada/Applications/tallowFinch.app", "InUserApplications", ""},
      {"/home/ada/Applications/tallowFinch 2.app", "Elsewhere", "\u201c/home/ada/Applications\u201d"},
      {"/home/adam/Applications/tallowFinch.app", "Elsewhere", "\u201c/home/adam/Applications\u201d"},
      {"/Volumes/tallowFinch/tallowFinch.app", "OnVolume(/Volumes/tallowFinch)", "a disk image or external disk"},
      {"/Volumes/Backup Disk/apps/target/tallowFinch.app", "OnVolume(/Volumes/Backup Disk)",
       "a disk image or external disk"},
      {"/VolumesX/disk/tallowFinch.app", "Elsewhere", "\u201c/VolumesX/disk\u201d"},
      {"/Volumes", "Elsewhere", "\u201c/\u201d"},
      {"/private/var/folders/xy/T/AppTranslocation/1234/d/tallowFinch.app", "Translocated",
       "a temporary download location"},
      {"/Volumes/x/AppTranslocation/tallowFinch.app", "Translocated", "a temporary download location"},
      {"/home/ada/src/tf/target/release/tallowFinch.app", "DevelopmentBuild", ""},
      {"/home/ada/Library/DerivedData/tf/tallowFinch.app", "DevelopmentBuild", ""},
      {"/home/ada/work/x.noindex/tallowFinch.app", "DevelopmentBuild", ""},
      {"/home/ada/work/.noindex/tallowFinch.app", "DevelopmentBuild", ""},
      {"/home/ada/work/noindex/tallowFinch.app", "Elsewhere", "\u201c/home/ada/work/noindex\u201d"},
      {"/home/ada/work/x.noindexes/tallowFinch.app", "Elsewhere", "\u201c/home/ada/work/x.noindexes\u201d"},
      {"/home/ada/work/targets/tallowFinch.app", "Elsewhere", "\u201c/home/ada/work/targets\u201d"},
      {"/home/ada/Downloads/tallowFinch.app", "InUserFolder(Downloads)", "your Downloads folder"},
      {"/home/ada/Downloads/unzipped/tallowFinch.app", "InUserFolder(Downloads)", "your Downloads folder"},
      {"/home/ada/Desktop/tallowFinch.app", "InUserFolder(Desktop)", "your Desktop folder"},
      {"/home/ada/Documents/tallowFinch.app", "InUserFolder(Documents)", "your Documents folder"},
      {"/home/ada/DownloadsOld/tallowFinch.app", "Elsewhere", "\u201c/home/ada/DownloadsOld\u201d"},
      {"/home/ada/Downloads/target/tallowFinch.app", "DevelopmentBuild", ""},
      {"/tallowFinch.app", "Elsewhere", "\u201c/\u201d"},
  };
  for (const auto& c : cases) {
    const auto location = classify_install_location(c.path, home);
    EXPECT_EQ(describe(location), c.expected) << c.path;
    if (move_offered_for(location)) {
      EXPECT_EQ(place_phrase(location, c.path), c.place) << c.path;
    } else {
      EXPECT_STREQ(c.place, "") << c.path;
    }
  }
  EXPECT_EQ(place_phrase(Elsewhere{}, "/"), "outside Applications");
}

TEST(Classification, InjectedLayoutMovesTheFixedFolders) {
  InstallLayout layout{"/tmp/t/Applications", "/tmp/t/Volumes"};
  EXPECT_EQ(describe(classify_install_location("/tmp/t/Applications/tallowFinch.app", "/h", layout)), "InApplications");
  EXPECT_EQ(describe(classify_install_location("/tmp/t/Volumes/img/tallowFinch.app", "/h", layout)),
            "OnVolume(/tmp/t/Volumes/img)");
  EXPECT_EQ(describe(classify_install_location("/Applications/tallowFinch.app", "/h", layout)), "Elsewhere");
}

TEST(Messages, OfferAndFailureTexts) {
  EXPECT_EQ(
      move_offer_message("your Downloads folder", false, false),
      "tallowFinch is running from your Downloads folder. Keep it in Applications so it opens from Launchpad and a "
      "future update replaces this copy instead of adding another icon.\n\ntallowFinch will copy itself, then "
      "restart from Applications.");
  EXPECT_EQ(move_offer_message("a disk image or external disk", true, true),
            "tallowFinch is running from a disk image or external disk. Keep it in Applications so it opens from "
            "Launchpad and a future update replaces this copy instead of adding another icon.\n\nThe tallowFinch "
            "already in Applications will be moved to the Trash.\n\ntallowFinch will copy itself, then restart from "
            "Applications and eject the installer disk.");
  EXPECT_EQ(move_failure_message("this Mac account can't add apps to /Applications"),
            "this Mac account can't add apps to /Applications.\n\ntallowFinch will keep running from where it is. You "
            "can drag it into your Applications folder yourself.");
  EXPECT_EQ(kOfferTitle, "Move tallowFinch to your Applications folder?");
  EXPECT_EQ(kFailureTitle, "tallowFinch could not be moved");
}

TEST(Switches, OnlyExactlyOneSkips) {
  const std::map<std::string, std::optional<std::string>> none;
  auto env_of = [](std::map<std::string, std::string> vars) -> tallowfinch::core::EnvLookup {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_FALSE(install_checks_skipped(env_of({})));
  EXPECT_TRUE(install_checks_skipped(env_of({{"TF_SKIP_INSTALL_CHECKS", "1"}})));
  EXPECT_TRUE(install_checks_skipped(env_of({{"TF_STACK_ONLY", "1"}})));
  for (const char* value : {"true", "01", " 1", "1 ", "yes", ""}) {
    EXPECT_FALSE(install_checks_skipped(env_of({{"TF_SKIP_INSTALL_CHECKS", value}, {"TF_STACK_ONLY", value}})))
        << value;
  }
}

TEST(Exclusions, FoldersTheScanNeverLists) {
  for (const char* path :
       {"/x/.git/a.app", "/x/build/a.app", "/home/u/.Trash/a.app", "/p/target/a.app", "/Volumes/v/.Trashes/501/a.app",
        "/x/DerivedData/a.app", "/x/node_modules/a/b.app", "/x/.MobileBackups/a.app", "/x/AppTranslocation/a.app",
        "/b/Backups.backupdb/m/a.app", "/x/data.noindex/a.app", "/media/disk/.Trash-1000/files/a.app",
        "/home/u/.local/share/Trash/files/tallowFinch.app"}) {
    EXPECT_TRUE(is_excluded_copy_path(path)) << path;
  }
  for (const char* path : {"/Applications/tallowFinch.app", "/x/builds/a.app", "/x/noindex/a.app", "/x/.Trash-x/a.app",
                           "/x/share/Trash/a.app", "/home/u/Downloads/tallowFinch.app"}) {
    EXPECT_FALSE(is_excluded_copy_path(path)) << path;
  }
}

TEST(MovedLine, OlderCopyWrittenAsOptionalWithEscapes) {
  EXPECT_EQ(debug_optional_path(std::nullopt), "None");
  EXPECT_EQ(debug_optional_path(std::filesystem::path("/t/files/tallowFinch.app")),
            "Some(\"/t/files/tallowFinch.app\")");
  EXPECT_EQ(debug_optional_path(std::filesystem::path("/t/a\"b\\c\nd")), "Some(\"/t/a\\\"b\\\\c\\nd\")");
}

}  // namespace
}  // namespace tallowfinch::install_guard
