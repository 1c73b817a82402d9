#pragma once
// Where a bundle lives: the location classes, the fixed names, the texts of the move offer, and the
// exclusion rule of the duplicate-copy scan.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_support_dir.hpp"

namespace tallowfinch::install_guard {

// The folders the guard works with. The product always uses the literal paths; tests give their
// own layout (or relocate the literal paths in a private mount namespace).
struct InstallLayout {
  std::filesystem::path applications = "/Applications";
  std::filesystem::path volumes = "/Volumes";
  // The destination D: the Applications folder joined with "tallowFinch.app".
  std::filesystem::path destination() const { return applications / "tallowFinch.app"; }
};

inline constexpr std::string_view kBundleName = "tallowFinch.app";
inline constexpr std::string_view kFirmlinkPrefix = "/System/Volumes/Data";

struct InApplications {};
struct InUserApplications {};
struct OnVolume {
  std::filesystem::path mount;  // "/Volumes" joined with one name
};
struct InUserFolder {
  std::string name;  // "Downloads", "Desktop" or "Documents"
};
struct Translocated {};
struct DevelopmentBuild {};
struct Elsewhere {};

using InstallLocation =
    std::variant<InApplications, InUserApplications, OnVolume, InUserFolder, Translocated, DevelopmentBuild, Elsewhere>;

// True when TF_SKIP_INSTALL_CHECKS or TF_STACK_ONLY holds exactly "1".
bool install_checks_skipped(const tallowfinch::core::EnvLookup& env);
bool install_checks_skipped();

// A leading "/System/Volumes/Data" removed ("/" joined with the rest).
std::filesystem::path strip_firmlink(const std::filesystem::path& path);

// Whether `prefix` is a leading run of the components of `path`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);
// Equal by path components (a trailing separator does not count).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

InstallLocation classify_install_location(const std::filesystem::path& path, const std::filesystem::path& home,
                                          const InstallLayout& layout = {});

// The move is offered for these classes only.
bool move_offered_for(const InstallLocation& location);

// "a disk image or external disk", "your Downloads folder", "a temporary download location",
// "“/some/folder”" or "outside Applications".
std::string place_phrase(const InstallLocation& location, const std::filesystem::path& source);

// The text of the move offer.
std::string move_offer_message(std::string_view place, bool destination_exists, bool eject_volume);

inline constexpr std::string_view kOfferTitle = "Move tallowFinch to your Applications folder?";
inline constexpr std::string_view kOfferAccept = "Move to Applications";
inline constexpr std::string_view kOfferDecline = "Not now";
inline constexpr std::string_view kFailureTitle = "tallowFinch could not be moved";

// "{error}.\n\ntallowFinch will keep running from where it is. You can drag it into your
// Applications folder yourself."
std::string move_failure_message(std::string_view error);

// A path the duplicate-copy scan never lists: a component is a build, version-control, Trash,
// backup or translocation folder, or a name of eight or more characters ending in ".noindex".
bool is_excluded_copy_path(const std::filesystem::path& path);

}  // namespace tallowfinch::install_guard
