#pragma once
// The native save dialog: modal, with a suggested file name and one file-type filter. Must run on
// the thread that runs the GTK main loop.

#include <filesystem>
#include <optional>
#include <string>

namespace tf::platform {

struct SaveDialogOptions {
  std::string suggested_name;
  std::string filter_name;  // "Markdown"
  std::string extension;    // "md", without the dot
};

// The chosen path, which always ends in ".<extension>" (added when the user left it out, with the
// overwrite question asked for the completed name); none when cancelled or without a display.
std::optional<std::filesystem::path> run_save_dialog(const SaveDialogOptions& options);

// The path with ".<extension>" added unless it already ends so.
std::filesystem::path with_extension(std::filesystem::path chosen, const std::string& extension);

}  // namespace tf::platform
