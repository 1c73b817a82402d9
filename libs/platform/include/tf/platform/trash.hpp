#pragma once
// The freedesktop Trash. An item on the same file system as the home
// Trash goes to "$XDG_DATA_HOME/Trash" (else "~/.local/share/Trash"); an item on another file
// system goes to the ".Trash-<uid>" folder at the top of its mount. The item is renamed, never
// copied, and a symbolic link is moved as the link itself.

#include <filesystem>
#include <string>

#include "tf/result.hpp"

namespace tf::platform {

// The home Trash folder (with its "files" and "info" folders below it).
std::filesystem::path home_trash_dir();

// Moves the item to the Trash and writes its ".trashinfo" file. Gives the item's new absolute
// path, or an error: "non-UTF-8 path" when the path is not valid text, else the system's text.
Result<std::filesystem::path, std::string> trash_item(const std::filesystem::path& item);

// Moves a trashed item (an absolute path that trash_item gave) back to `destination` by a rename
// and removes its ".trashinfo" file. The error is the system's text.
Status<std::string> restore_trashed_item(const std::filesystem::path& trashed,
                                         const std::filesystem::path& destination);

// Whether a folder name is one the Trash uses on this platform (".Trash-<digits>").
bool is_trash_folder_name(std::string_view name);

}  // namespace tf::platform
