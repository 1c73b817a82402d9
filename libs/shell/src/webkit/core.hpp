#pragma once
// The WebKitGTK side of the shell. Private: only the shell's own sources include toolkit headers.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "tf/platform/glib_ptr.hpp"
#include "tf/platform/open_dialogs.hpp"
#include "tf/shell/app.hpp"

namespace tf::shell::detail {

// Runs `fn` on the main thread: at once when called there, otherwise queued to the main context.
void post_to_main(std::function<void()> fn);

struct Window {
  class Core* core = nullptr;
  std::string label;
  GtkWidget* gtk_window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;    // owned by gtk_window
  std::string committed_url;        // the top frame's URL as of the last committed load
  bool load_failed_cancelled = false;
  bool translucent = false;
};

class Core {
 public:
  Core() = default;
  ~Core();

  // Builder configuration.
  std::optional<std::vector<std::string>> autostart_args;
  AutostartOptions autostart_options;
  std::map<std::type_index, std::shared_ptr<void>> states;
  PageLoadHook page_load;
  InvokeHandler invoke;
  SetupHook setup;

  // Built state.
  std::optional<GeneratedContext> context;
  std::shared_ptr<Autostart> autostart;
  std::weak_ptr<Core> self;

  // Main thread only.
  GRef<WebKitWebContext> web_context;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  GMainLoop* loop = nullptr;
  RunEventHandler on_event;
  int exit_status = 0;
  bool exit_requested = false;
  bool context_acquired = false;
  // The dialogs shown without a loop of their own; a quit closes them as cancelled.
  platform::OpenDialogs open_dialogs;

  Handle handle() { return Handle(self.lock()); }

  Status<std::string> create_window(const WindowConfig& config);
  void destroy_windows();
  Window* window(std::string_view label);
  void request_exit(int status);
  void evaluate(std::string_view label, const std::string& script, const char* world);
  void call_async(std::string_view label, const std::string& body, const Handle::CallDone& done);
  void emit_to_window(Window& window, std::string_view event, const std::string& payload_json);
  void handle_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
};

// From the build on, the window system's close of one of the core's windows is a quit even while a
// modal dialog holds the input (the toolkit would drop it); the core's end gives the toolkit back
// its own handling. Main thread only.
void route_window_closes(Core* core);
void stop_routing_window_closes(Core* core);

}  // namespace tf::shell::detail
