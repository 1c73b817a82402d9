#pragma once
// The dialogs that are open without a loop of their own (the save dialog): a quit closes them all,
// each answering its caller as cancelled, so nothing of the quit waits on a dialog and no caller is
// left without its answer. Main loop's thread only.

#include <cstddef>
#include <functional>

namespace tf::platform {

// Closes every open dialog as cancelled; each caller gets its answer before this returns. Returns
// how many were open.
std::size_t close_open_dialogs();

namespace detail {

// Registers an open dialog: `close_as_cancelled` closes it and answers its caller. Returns the id
// that forget_open_dialog takes once the dialog has been answered otherwise.
std::size_t register_open_dialog(std::function<void()> close_as_cancelled);
void forget_open_dialog(std::size_t id);

}  // namespace detail
}  // namespace tf::platform
