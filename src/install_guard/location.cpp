/*
 * Classifies where a bundle path lies, builds the texts of the move offer and decides which paths
 * the duplicate-copy scan skips. Every path test compares whole components, so a trailing
 * separator never matters and "/Applicationsx" does not start with "/Applications".
 * classify_install_location strips the firmlink prefix first and then tries the classes in a fixed
 * order, where the first match wins. place_phrase and move_offer_message turn that class into the
 * sentence the user sees. Names are compared as lossy UTF-8 text, so a component holding any bytes
 * can still be matched against the ASCII names.
 */
#include "install_guard/location.hpp"

#include <array>
#include <cstdlib>

#include "tf/encoding.hpp"
#include "tf/platform/trash.hpp"

namespace fs = std::filesystem;

namespace tallowfinch::install_guard {
namespace {

// The components of a path, empty ones (a trailing separator) left out.
std::vector<fs::path> components(const fs::path& path) {
  // Iterating "/a/b/" yields "/", "a", "b" and an empty element; dropping the empty one makes
  // "/a/b/" equal "/a/b". The root "/" is kept as a component, so "/a" and "a" never compare
  // equal.
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A component that marks a development build: "DerivedData", "target", or a name of eight or more
// characters ending in ".noindex" (characters counted after invalid UTF-8 is replaced).
bool is_noindex_name(const std::string& text) {
  std::size_t characters = 0;
  for (unsigned char c : text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a multi-byte
    // character counts once. "x.noindex" has 9 characters and matches; the bare ".noindex" has
    // exactly 8 and also matches.
    if ((c & 0xC0) != 0x80) ++characters;
  }
  return characters >= 8 && ends_with(text, ".noindex");
}

// Converted lossily so that a component holding bytes that are not valid UTF-8 can still be
// compared with the plain ASCII names.
std::string component_text(const fs::path& part) { return tf::utf8_lossy(part.native()); }

}  // namespace

bool install_checks_skipped(const tallowfinch::core::EnvLookup& env) {
  // Either switch alone is enough to skip the checks.
  return tallowfinch::core::env_switch_active(env, "TF_SKIP_INSTALL_CHECKS") ||
         tallowfinch::core::env_switch_active(env, "TF_STACK_ONLY");
}

bool install_checks_skipped() { return install_checks_skipped(tallowfinch::core::process_env()); }

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const auto p = components(path);
  const auto q = components(prefix);
  // An empty prefix has no components and so matches every path. For example, "/Applications/x"
  // gives "/", "Applications", "x", whose first two components match the prefix "/Applications".
  if (q.size() > p.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

fs::path strip_firmlink(const fs::path& path) {
  const fs::path prefix(kFirmlinkPrefix);
  if (!starts_with_components(path, prefix)) return path;
  fs::path rest = "/";
  const auto parts = components(path);
  // Skips as many leading components as the prefix has, which is four ("/", "System", "Volumes",
  // "Data"). "/System/Volumes/Data/Applications/tallowFinch.app" becomes
  // "/Applications/tallowFinch.app", while a relative path is returned unchanged.
  for (std::size_t i = components(prefix).size(); i < parts.size(); ++i) rest /= parts[i];
  return rest;
}

InstallLocation classify_install_location(const fs::path& given, const fs::path& home, const InstallLayout& layout) {
  const fs::path path = strip_firmlink(given);
  const auto parts = components(path);
  // The order of the tests decides the class. A copy on a volume inside a "DerivedData" folder is
  // OnVolume, because the volume test runs before the development-build test.
  if (same_components(path, layout.destination())) return InApplications{};
  for (const auto& part : parts) {
    // A component named exactly "AppTranslocation" at any depth is enough.
    if (part == "AppTranslocation") return Translocated{};
  }
  // "/Volumes" followed by a plain name.
  const auto volumes = components(layout.volumes);
  if (starts_with_components(path, layout.volumes) && parts.size() > volumes.size()) {
    const fs::path& name = parts[volumes.size()];
    // "/Volumes/Installer/tallowFinch.app" gives the mount "/Volumes/Installer". "/Volumes" alone,
    // or a name of "." or "..", falls through to the later tests.
    if (name != "." && name != "..") return OnVolume{layout.volumes / name};
  }
  for (const auto& part : parts) {
    const std::string text = component_text(part);
    if (text == "DerivedData" || text == "target" || is_noindex_name(text)) return DevelopmentBuild{};
  }
  // Only the exact bundle path in the home Applications folder qualifies; anything nested deeper
  // is classified by the later tests.
  if (same_components(path, home / "Applications" / kBundleName)) return InUserApplications{};
  for (const char* folder : {"Downloads", "Desktop", "Documents"}) {
    // This is a prefix test, so any depth under Downloads, Desktop or Documents counts, and the
    // folders are tried in that order.
    if (starts_with_components(path, home / folder)) return InUserFolder{folder};
  }
  return Elsewhere{};
}

bool move_offered_for(const InstallLocation& location) {
  // InApplications, InUserApplications and DevelopmentBuild get no offer.
  return std::holds_alternative<OnVolume>(location) || std::holds_alternative<InUserFolder>(location) ||
         std::holds_alternative<Translocated>(location) || std::holds_alternative<Elsewhere>(location);
}

std::string place_phrase(const InstallLocation& location, const fs::path& source) {
  if (std::holds_alternative<OnVolume>(location)) return "a disk image or external disk";
  if (const auto* folder = std::get_if<InUserFolder>(&location)) return "your " + folder->name + " folder";
  if (std::holds_alternative<Translocated>(location)) return "a temporary download location";
  // A path without a relative part (such as "/") or without a parent (such as a bare
  // "tallowFinch.app") gets the generic phrase. "/opt/tools/tallowFinch.app" gives "“/opt/tools”".
  if (!source.has_relative_path() || source.parent_path().empty()) return "outside Applications";
  return "\u201c" + tf::utf8_lossy(source.parent_path().native()) + "\u201d";
}

std::string move_offer_message(std::string_view place, bool destination_exists, bool eject_volume) {
  std::string text = "tallowFinch is running from ";
  text += place;
  text +=
      ". Keep it in Applications so it opens from Launchpad and a future update replaces this copy instead of adding "
      "another icon.\n\n";
  // The Trash sentence appears only when a copy already sits at the destination.
  if (destination_exists) text += "The tallowFinch already in Applications will be moved to the Trash.\n\n";
  text += "tallowFinch will copy itself, then restart from Applications";
  // With eject_volume the text ends "...restart from Applications and eject the installer disk.";
  // without it, it ends at "Applications.".
  text += eject_volume ? " and eject the installer disk." : ".";
  return text;
}

std::string move_failure_message(std::string_view error) {
  std::string text(error);
  text +=
      ".\n\ntallowFinch will keep running from where it is. You can drag it into your Applications folder yourself.";
  return text;
}

bool is_excluded_copy_path(const fs::path& path) {
  static constexpr std::array<std::string_view, 10> names = {
      ".git",        "build",        ".Trash",         "target",           ".Trashes",
      "DerivedData", "node_modules", ".MobileBackups", "AppTranslocation", "Backups.backupdb"};
  // Anything under the home Trash folder is excluded before any component is examined.
  if (starts_with_components(path, tf::platform::home_trash_dir())) return true;
  const auto parts = components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string text = component_text(parts[i]);
    for (auto name : names) {
      if (text == name) return true;
    }
    if (is_noindex_name(text)) return true;
    // The freedesktop Trash folders: ".Trash-<uid>" at a mount's top and ".local/share/Trash".
    if (tf::platform::is_trash_folder_name(text)) return true;
    // The i >= 2 test keeps the two look-backs in range; "Trash" counts only directly under
    // ".local/share".
    if (text == "Trash" && i >= 2 && component_text(parts[i - 1]) == "share" &&
        component_text(parts[i - 2]) == ".local") {
      return true;
    }
  }
  return false;
}

}  // namespace tallowfinch::install_guard
