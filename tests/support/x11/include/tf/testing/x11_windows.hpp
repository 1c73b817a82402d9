#pragma once
// The test's X display seen as a window manager sees it: the top-level windows of a process, and
// the close a window manager sends when the user clicks a window's close button. Works without a
// window manager (the tests' Xvfb runs none): it speaks to the display named by DISPLAY directly.
//
//   ASSERT_TRUE(tf::testing::close_as_window_manager(pid, "tallowFinch").ok());

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "tf/result.hpp"

namespace tf::testing {

struct X11Window {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME
  std::string role;   // WM_WINDOW_ROLE ("GtkFileChooserDialog" for the toolkit's file chooser)
};

// The mapped windows whose _NET_WM_PID is `pid`, anywhere in the display's tree; empty when the
// display cannot be opened.
std::vector<X11Window> windows_of(pid_t pid);

// Sends the window manager's close to the one mapped window of `pid` titled `title`: a
// ClientMessage of type WM_PROTOCOLS with data.l[0] = WM_DELETE_WINDOW and data.l[1] =
// CurrentTime, sent with XSendEvent to that window, as ICCCM has a window manager send it. Fails
// with why when the display cannot be opened, no single such window is there, or the window does
// not take WM_DELETE_WINDOW.
Status<std::string> close_as_window_manager(pid_t pid, std::string_view title);

}  // namespace tf::testing
