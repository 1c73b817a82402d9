#pragma once
// The application as command bodies and background tasks see it: what they may ask of the running
// application. Start-up gives the real one (the shell's plug-ins and window); tests give fakes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tf/json.hpp"
#include "tf/result.hpp"

namespace tallowfinch::core {

// The start-at-login facility (an XDG autostart entry launching the bundle with "--minimized").
// A failure is the text the page is shown, as the facility gives it: the plug-in's description of
// what the system refused, or the application's own when no plug-in is there. It stays a text so
// that a fake facility can fail with any text; the commands carry it in their own error.
class AutostartFacility {
 public:
  virtual ~AutostartFacility() = default;
  virtual tf::Status<std::string> enable() = 0;
  virtual tf::Status<std::string> disable() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual AutostartFacility& autostart() = 0;
  // Sends an event with a JSON payload to the window; safe from any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // The modal save dialog of `save_report_markdown`: suggested name, one "Markdown" filter for
  // ".md", a question before an existing file is replaced. Called on the event-loop thread and
  // shown without waiting for it: `chosen` is called once, on that thread, with the chosen path, or
  // none when the user cancels or a quit closes the dialog.
  using SaveChoice = std::function<void(std::optional<std::filesystem::path>)>;
  virtual void choose_markdown_save_path(std::string_view default_name, SaveChoice chosen) = 0;
  // Gives the window its translucent background; nothing happens for an unknown window.
  virtual void apply_translucent_background(std::string_view window) = 0;
  // Brings the window to the front; safe from any thread.
  virtual void present_window(std::string_view window) = 0;
  // Runs a script in the window's page; nothing happens for an unknown window. Safe from any thread.
  virtual void eval_script(std::string_view window, std::string script) {
    (void)window;
    (void)script;
  }
};

}  // namespace tallowfinch::core
