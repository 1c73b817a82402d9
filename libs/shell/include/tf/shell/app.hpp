#pragma once
// The web-view application shell: one native window per configured label, the app's own content
// under tfapp://localhost/, the invoke bridge guarded by the access-control authority, script
// evaluation and events, managed state, hooks and the two plug-ins.
//
// Portable interface: no toolkit header appears here. Every method of `Handle` may be called
// from any thread; work for the window is posted to the main thread.
//
//   auto context = tf::shell::build_context_on_thread(tf::shell::embedded_ui_assets());
//   auto app = tf::shell::Builder()
//                  .autostart_plugin({"--minimized"})
//                  .manage(app_state)
//                  .on_page_load(on_page_load)
//                  .invoke_handler(invoke_handler)
//                  .setup(setup_app)
//                  .build(std::move(context).value());
//   int status = app.value().run(on_run_event);

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "tf/json.hpp"
#include "tf/result.hpp"
#include "tf/shell/autostart.hpp"
#include "tf/shell/context.hpp"

namespace tf::platform {
class OpenDialogs;  // tf/platform/open_dialogs.hpp
}

namespace tf::shell {

namespace detail {
class Core;
class ReplyState;
}  // namespace detail

// Who invoked: the window and web view, and the page's committed top-frame URL.
struct Caller {
  std::string window;
  std::string webview;
  std::string url;
  bool local = false;  // the application's own content
};

// The answer to one invoke. Copyable handle; the first answer counts, later ones are ignored.
// May be used from any thread. When every copy is gone without an answer, the page's call is
// rejected with "Command {} did not reply".
class InvokeReply {
 public:
  explicit InvokeReply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  void ok_json(std::string json_text) const;  // a JSON text written by tf::json (never dump())
  void ok(const json::Value& value) const;    // written with tf::json::to_text
  void error(std::string message) const;      // the page sees exactly this string
  // ok_json with the JSON text of a success, error with the text of a failure.
  void answer(Result<std::string, std::string> outcome) const;
  bool answered() const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

struct Invoke {
  std::string command;
  json::Value args;  // the page's argument object ({} when none was given)
  Caller caller;
};

class Handle;

// Returns false when the name is unknown (the call is then rejected "Command {} not found"
// and the reply must not have been used); true when it has answered or will answer.
using InvokeHandler = std::function<bool(const Handle&, const Invoke&, InvokeReply)>;

enum class PageLoadKind { started, finished };
struct PageLoad {
  std::string window;
  PageLoadKind kind = PageLoadKind::started;
  std::string url;
};
using PageLoadHook = std::function<void(const Handle&, const PageLoad&)>;
using SetupHook = std::function<void(const Handle&)>;

enum class RunEvent {
  ready,           // after the setup hook has run
  exit_requested,  // the last window was closed, or exit() was called
  exit,            // final; sent once, then run() returns
};
using RunEventHandler = std::function<void(const Handle&, RunEvent)>;

class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_for(typeid(T)));
  }

  // Runs a script in the page of the window (the page's own script world). No-op for unknown labels.
  void eval(std::string_view window, std::string script) const;
  // Delivers an event to every listener of `tfShell.event` in every window / in one window.
  // `payload_json` is JSON text (written by tf::json); it reaches the listener as a parsed value.
  void emit(std::string_view event, std::string payload_json) const;
  void emit_to(std::string_view window, std::string_view event, std::string payload_json) const;
  // Runs `body` as the body of an async function in the page's own world of the window and
  // hands `done`, on the main thread, the JSON text of the awaited result ("null" for undefined)
  // or the error text of a throw or rejection.
  using CallDone = std::function<void(Result<std::string, std::string>)>;
  void call_async(std::string_view window, std::string body, CallDone done) const;
  // Gives the window its translucent background (painted behind the transparent page).
  void apply_translucent_background(std::string_view window) const;
  // Shows the window and brings it to the front (another launch asked for it). No-op for unknown labels.
  void present(std::string_view window) const;
  // Ends the event loop with the given status (run events exit_requested, then exit).
  void exit(int status = 0) const;
  // The dialogs shown without a loop of their own into this shell; a quit closes them as
  // cancelled. Main thread only.
  platform::OpenDialogs& open_dialogs() const;

  const PackageInfo& package_info() const;
  const ShellConfig& config() const;
  // The toolkit side, for the shell's own tests.
  const std::shared_ptr<detail::Core>& internal_core() const { return core_; }

  // The start-at-login plug-in; an error text when it was not registered.
  Result<std::shared_ptr<Autostart>, std::string> autostart() const;

 private:
  std::shared_ptr<void> state_for(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& autostart_plugin(std::vector<std::string> launch_args, AutostartOptions options = {});

  // Registers shared state under its type; registering a type twice stops the process.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& on_page_load(PageLoadHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);

  // Initialises the toolkit, registers the app scheme, creates the configured windows and loads
  // their pages. Must run on the main thread. Error: the toolkit's text (e.g. no display).
  Result<App, std::string> build(GeneratedContext context);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::unique_ptr<detail::Core> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::Core> core);
  ~App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;

  Handle handle() const;
  // Runs the setup hook, then the event loop; returns the exit status after the final exit event.
  int run(RunEventHandler on_event = {});

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace tf::shell
