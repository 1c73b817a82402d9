#pragma once
// The dialogs that are open without a loop of their own (the save dialog): a quit closes them all,
// each answering its caller as cancelled, so nothing of the quit waits on a dialog and no caller is
// left without its answer. The shell owns one for its event loop and closes it at a quit; a dialog
// is shown into it, over the window the shell names. Main loop's thread only.

#include <cstddef>
#include <functional>
#include <map>

typedef struct _GtkWindow GtkWindow;  // as the toolkit declares it

namespace tf::platform {

class OpenDialogs {
 public:
  OpenDialogs() = default;
  OpenDialogs(const OpenDialogs&) = delete;
  OpenDialogs& operator=(const OpenDialogs&) = delete;

  // Closes every open dialog as cancelled; each caller gets its answer before this returns. Returns
  // how many were open.
  std::size_t close_all();

  // The window the dialogs are shown over (each is transient for it), or none. The shell names its
  // main window and takes it back before the window goes; a dialog open by then stays open, on its
  // own.
  void set_parent(GtkWindow* window) { parent_ = window; }
  GtkWindow* parent() const { return parent_; }

  // ---- for the dialogs ----
  // Registers an open dialog: `close_as_cancelled` closes it and answers its caller. Returns the id
  // that forget takes once the dialog has been answered otherwise.
  std::size_t add(std::function<void()> close_as_cancelled);
  void forget(std::size_t id);

 private:
  std::size_t next_id_ = 1;
  std::map<std::size_t, std::function<void()>> closers_;
  GtkWindow* parent_ = nullptr;
};

}  // namespace tf::platform
