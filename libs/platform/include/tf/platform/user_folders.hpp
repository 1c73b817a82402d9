#pragma once
// The user's folders, found by one rule everywhere: the home folder is $HOME when that is an
// absolute path, else the user's entry in the password database; the data and configuration
// folders are $XDG_DATA_HOME and $XDG_CONFIG_HOME when those are absolute paths, else
// ".local/share" and ".config" in the home folder.
//
// When no home folder can be found, the home folder is kNoHomeFolder, the folder the system itself
// gives an account that has none. Every place that uses the user's folders then acts as it must
// for such an account anyway: a read finds nothing there and a write fails with the system's
// text. Nothing falls back to the working folder or to "/".

#include <filesystem>
#include <string_view>

namespace tf::platform {

inline constexpr std::string_view kNoHomeFolder = "/nonexistent";

std::filesystem::path home_folder();
std::filesystem::path data_home();
std::filesystem::path config_home();

}  // namespace tf::platform
