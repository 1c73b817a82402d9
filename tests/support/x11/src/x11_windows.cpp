/*
 * Looks through the X display for the viewable windows carrying a process id, and sends one of
 * them the close a window manager would send. Each public call opens its own Connection, which
 * ignores X errors while it is open and restores the previous handler after a final XSync. collect
 * walks the window tree depth-first from the root, reading properties through property().
 * close_as_window_manager narrows that list to one title, checks the window's WM_PROTOCOLS, then
 * sends the ClientMessage.
 */
#include "tf/testing/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macro for its status type; tf::Status is meant below.
#undef Status

#include <optional>
#include <utility>

namespace tf::testing {
namespace {

// A window that goes between the look at the tree and the look at its properties is no failure.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// One connection to the display, with X errors ignored while it is open.
class Connection {
 public:
  // XOpenDisplay(nullptr) uses DISPLAY. When it fails, display_ stays null and the error handler
  // is left alone; the destructor relies on this.
  Connection() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr) previous_ = XSetErrorHandler(ignore_errors);
  }
  ~Connection() {
    if (display_ == nullptr) return;
    // XSync comes first so that errors from requests still in flight reach ignore_errors before
    // the earlier handler is put back.
    XSync(display_, False);
    XSetErrorHandler(previous_);
    XCloseDisplay(display_);
  }
  // Not copyable, so the display is closed exactly once.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  // only_if_exists is False, so an atom the server lacks is created rather than coming back as
  // None.
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

 private:
  Display* display_;
  XErrorHandler previous_ = nullptr;
};

// The property's value as bytes when it has the type (any, for AnyPropertyType) and format.
std::optional<std::string> property(const Connection& x, Window w, Atom name, Atom type, int format) {
  Atom actual = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Asks for at most 4096 32-bit units from offset 0, without deleting. A longer value comes back
  // cut short, with the rest counted in `after`.
  if (XGetWindowProperty(x.get(), w, name, 0, 4096, False, type, &actual, &actual_format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  // A value of another type or format yields nullopt, but the buffer is still freed below.
  if (actual != None && (type == AnyPropertyType || actual == type) && actual_format == format) {
    // Format 32 comes as an array of longs, whatever their width.
    const std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    // count is in items, not bytes. For example, 3 items of format 32 with an 8-byte long make 24
    // bytes.
    out.emplace(reinterpret_cast<const char*>(data), count * unit);
  }
  XFree(data);
  return out;
}

std::optional<long> pid_of(const Connection& x, Window w) {
  const auto value = property(x, w, x.atom("_NET_WM_PID"), XA_CARDINAL, 32);
  // An empty or short value gives no pid.
  if (!value || value->size() < sizeof(long)) return std::nullopt;
  return *reinterpret_cast<const long*>(value->data());
}

bool viewable(const Connection& x, Window w) {
  XWindowAttributes attributes{};
  // IsViewable needs the window and every ancestor mapped, so a mapped window under an unmapped
  // parent is left out.
  return XGetWindowAttributes(x.get(), w, &attributes) != 0 && attributes.map_state == IsViewable;
}

void collect(const Connection& x, Window w, pid_t pid, std::vector<X11Window>& out) {
  // A match is recorded before its children are searched, so the list is in depth-first pre-order.
  // Children of non-matching windows are searched too.
  if (const auto owner = pid_of(x, w); owner && *owner == pid && viewable(x, w)) {
    X11Window found;
    found.id = w;
    auto title = property(x, w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 8);
    // Falls back to WM_NAME of any type when _NET_WM_NAME is absent or is not UTF8_STRING.
    if (!title) title = property(x, w, XA_WM_NAME, AnyPropertyType, 8);
    found.title = title.value_or("");
    found.role = property(x, w, x.atom("WM_WINDOW_ROLE"), AnyPropertyType, 8).value_or("");
    out.push_back(std::move(found));
  }
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  // Fails for a window gone since its parent was listed. With errors ignored, the walk just skips
  // that branch.
  if (XQueryTree(x.get(), w, &root, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) collect(x, children[i], pid, out);
  if (children != nullptr) XFree(children);
}

std::vector<X11Window> windows_on(const Connection& x, pid_t pid) {
  std::vector<X11Window> out;
  collect(x, DefaultRootWindow(x.get()), pid, out);
  return out;
}

}  // namespace

std::vector<X11Window> windows_of(pid_t pid) {
  Connection x;
  // An unopenable display gives the same empty list as a process with no windows.
  if (x.get() == nullptr) return {};
  return windows_on(x, pid);
}

Status<std::string> close_as_window_manager(pid_t pid, std::string_view title) {
  Connection x;
  if (x.get() == nullptr) return err(std::string("cannot open the display"));
  std::vector<Window> matching;
  for (const auto& w : windows_on(x, pid)) {
    // The title must match byte for byte.
    if (w.title == title) matching.push_back(w.id);
  }
  const std::string named = "a window \"" + std::string(title) + "\" of pid " + std::to_string(pid);
  // Zero matches and two or more both fail, with the count in the message, e.g. found 2 times a
  // window "x" of pid 42.
  if (matching.size() != 1) return err("found " + std::to_string(matching.size()) + " times " + named);
  const Window window = matching.front();

  const Atom protocols = x.atom("WM_PROTOCOLS");
  const Atom delete_window = x.atom("WM_DELETE_WINDOW");
  Atom* listed = nullptr;
  int count = 0;
  bool takes_delete = false;
  if (XGetWMProtocols(x.get(), window, &listed, &count) != 0) {
    // takes_delete stays false when XGetWMProtocols fails or lists nothing.
    for (int i = 0; i < count; ++i) takes_delete = takes_delete || listed[i] == delete_window;
    XFree(listed);
  }
  if (!takes_delete) return err(named + " does not take WM_DELETE_WINDOW");

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(delete_window);
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, XSendEvent delivers the event to the client that created the window,
  // as a window manager's close would be.
  if (XSendEvent(x.get(), window, False, NoEventMask, &event) == 0)
    return err("the close could not be sent to " + named);
  // Waits until the server has handled the send before the connection closes.
  XSync(x.get(), False);
  return Unit{};
}

}  // namespace tf::testing
