#pragma once
// Native modal message dialogs (GTK). Must run on the main thread, before or inside the GTK loop.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tf::platform {

enum class DialogLevel { informational, warning };

struct MessageDialog {
  DialogLevel level = DialogLevel::informational;
  std::string title;
  std::string text;
  // Button labels from left to right; the last one is the default.
  std::vector<std::string> buttons;
  // Asked several times a second while the dialog is up; once it answers true the dialog closes
  // as if closed otherwise (no button). Lets a stop request end a modal dialog.
  std::function<bool()> dismissed;
};

struct DialogAnswer {
  bool shown = false;                 // false: no display could be opened
  std::optional<std::size_t> button;  // the chosen button's index; none when closed otherwise
};

DialogAnswer run_message_dialog(const MessageDialog& dialog);

}  // namespace tf::platform
