#pragma once
// The native save dialog: modal, with a suggested file name and one file-type filter. Shown without
// waiting for it: no loop of its own runs, the caller's event loop goes on, and the answer comes
// through a callback. Must be called on the thread that runs the GTK main loop.
//
//   tf::platform::show_save_dialog(open_dialogs, {"report.md", "Markdown", "md"}, [](auto chosen) {
//     if (chosen) write_to(*chosen);  // on the loop's thread: hand long work on
//   });

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tf/platform/open_dialogs.hpp"

namespace tf::platform {

struct SaveDialogOptions {
  std::string suggested_name;
  std::string filter_name;  // "Markdown"
  std::string extension;    // "md", without the dot
};

// The answer: the chosen path, which always ends in ".<extension>" (added when the user left it
// out); none when cancelled, when closed by its OpenDialogs (a quit), or without a display.
using SaveDialogDone = std::function<void(std::optional<std::filesystem::path>)>;

// Shows the dialog into `open` (which must outlive it; closing it answers the dialog as cancelled)
// and returns at once; `done` is called exactly once, on the loop's thread (at once, before this
// returns, when no display can be opened). A chosen file that exists already is replaced only once
// the user has said so in a question over the dialog; answered no, the dialog stays for another
// choice.
void show_save_dialog(OpenDialogs& open, const SaveDialogOptions& options, SaveDialogDone done);

// The path with ".<extension>" added unless it already ends so.
std::filesystem::path with_extension(std::filesystem::path chosen, const std::string& extension);

}  // namespace tf::platform
