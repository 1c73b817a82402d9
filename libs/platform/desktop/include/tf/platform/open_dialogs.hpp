#pragma once
// The dialogs that are open without a loop of their own (the save dialog): a quit closes them all,
// each answering its caller as cancelled, so nothing of the quit waits on a dialog and no caller is
// left without its answer. The shell owns one for its event loop and closes it at a quit; a dialog
// is shown into it. Main loop's thread only.

#include <cstddef>
#include <functional>
#include <map>

namespace tf::platform {

class OpenDialogs {
 public:
  OpenDialogs() = default;
  OpenDialogs(const OpenDialogs&) = delete;
  OpenDialogs& operator=(const OpenDialogs&) = delete;

  // Closes every open dialog as cancelled; each caller gets its answer before this returns. Returns
  // how many were open.
  std::size_t close_all();

  // ---- for the dialogs ----
  // Registers an open dialog: `close_as_cancelled` closes it and answers its caller. Returns the id
  // that forget takes once the dialog has been answered otherwise.
  std::size_t add(std::function<void()> close_as_cancelled);
  void forget(std::size_t id);

 private:
  std::size_t next_id_ = 1;
  std::map<std::size_t, std::function<void()>> closers_;
};

}  // namespace tf::platform
