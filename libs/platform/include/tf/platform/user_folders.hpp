#pragma once
// The user's folders, found by one rule everywhere: the home folder is $HOME when that is an
// absolute path, else the user's entry in the password database; the data and configuration
// folders are $XDG_DATA_HOME and $XDG_CONFIG_HOME when those are absolute paths, else
// ".local/share" and ".config" in the home folder. None when no home folder can be found.

#include <filesystem>
#include <optional>

namespace tf::platform {

std::optional<std::filesystem::path> home_folder();
std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> config_home();

}  // namespace tf::platform
