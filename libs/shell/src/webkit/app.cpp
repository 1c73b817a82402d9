// Builder, App, Handle and InvokeReply on top of the WebKitGTK core.
#include <cstdlib>

#include <fmt/format.h>

#include "core.hpp"
#include "reply.hpp"
#include "tf/diag.hpp"

namespace tf::shell {

namespace detail {

void post_to_main(std::function<void()> fn) {
  auto boxed = std::make_unique<std::function<void()>>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

Core* g_close_router = nullptr;  // main thread only: the core whose windows' closes are routed

// The window system's close of one of the shell's windows (a window manager's delete) is a quit,
// whatever is open. It is taken before the toolkit's own handling, which drops it while a modal
// dialog (the save dialog) holds the input: the quit then closes that dialog as cancelled, as the
// page's close does. Every other event goes the toolkit's way.
void route_event(GdkEvent* event, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (event->type == GDK_DELETE) {
    for (const auto& [label, window] : core->windows) {
      if (window->gtk_window != nullptr && gtk_widget_get_window(window->gtk_window) == event->any.window) {
        core->request_exit(0);
        return;
      }
    }
  }
  gtk_main_do_event(event);
}

void toolkit_event(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

}  // namespace

void route_window_closes(Core* core) {
  g_close_router = core;
  gdk_event_handler_set(route_event, core, nullptr);
}

void stop_routing_window_closes(Core* core) {
  if (g_close_router != core) return;
  g_close_router = nullptr;
  gdk_event_handler_set(toolkit_event, nullptr, nullptr);
}

}  // namespace detail

// ---- InvokeReply --------------------------------------------------------------------------------

void InvokeReply::ok_json(std::string json_text) const { state_->answer(true, std::move(json_text)); }
void InvokeReply::ok(const json::Value& value) const { state_->answer(true, json::to_text(value)); }
void InvokeReply::error(std::string message) const { state_->answer(false, std::move(message)); }
void InvokeReply::answer(Result<std::string, std::string> outcome) const {
  if (outcome) state_->answer(true, std::move(outcome).value());
  else state_->answer(false, std::move(outcome).error());
}
bool InvokeReply::answered() const { return state_->answered(); }

// ---- Handle -----------------------------------------------------------------------------------

std::shared_ptr<void> Handle::state_for(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

void Handle::eval(std::string_view window, std::string script) const {
  detail::post_to_main([core = core_, label = std::string(window), script = std::move(script)] {
    core->evaluate(label, script, nullptr);
  });
}

void Handle::emit(std::string_view event, std::string payload_json) const {
  detail::post_to_main([core = core_, event = std::string(event), payload = std::move(payload_json)] {
    for (auto& [label, window] : core->windows) core->emit_to_window(*window, event, payload);
  });
}

void Handle::emit_to(std::string_view window, std::string_view event, std::string payload_json) const {
  detail::post_to_main(
      [core = core_, label = std::string(window), event = std::string(event), payload = std::move(payload_json)] {
        if (auto* w = core->window(label)) core->emit_to_window(*w, event, payload);
      });
}

void Handle::call_async(std::string_view window, std::string body, CallDone done) const {
  detail::post_to_main([core = core_, label = std::string(window), body = std::move(body), done = std::move(done)] {
    core->call_async(label, body, done);
  });
}

void Handle::apply_translucent_background(std::string_view window) const {
  detail::post_to_main([core = core_, label = std::string(window)] {
    if (auto* w = core->window(label)) {
      w->translucent = true;
      gtk_widget_queue_draw(w->gtk_window);
    }
  });
}

void Handle::present(std::string_view window) const {
  detail::post_to_main([core = core_, label = std::string(window)] {
    if (auto* w = core->window(label)) gtk_window_present(GTK_WINDOW(w->gtk_window));
  });
}

platform::OpenDialogs& Handle::open_dialogs() const { return core_->open_dialogs; }

void Handle::exit(int status) const {
  detail::post_to_main([core = core_, status] { core->request_exit(status); });
}

const PackageInfo& Handle::package_info() const { return core_->context->package_info; }
const ShellConfig& Handle::config() const { return core_->context->config; }

Result<std::shared_ptr<Autostart>, std::string> Handle::autostart() const {
  if (!core_->autostart) return err(std::string("the start-at-login plug-in is not registered"));
  return core_->autostart;
}

// ---- Builder --------------------------------------------------------------------------------

Builder::Builder() : core_(std::make_unique<detail::Core>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::autostart_plugin(std::vector<std::string> launch_args, AutostartOptions options) {
  core_->autostart_args = std::move(launch_args);
  core_->autostart_options = std::move(options);
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  if (!core_->states.emplace(type, std::move(value)).second) {
    diag::log("state of type {} is already managed", type.name());
    std::abort();
  }
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  core_->page_load = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

Result<App, std::string> Builder::build(GeneratedContext context) {
  if (!core_) return err(std::string("the builder was already used"));
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("failed to initialise GTK: cannot open display"));
  std::shared_ptr<detail::Core> core(std::move(core_));
  core->self = core;
  // The main thread owns the main context from here on, so work posted from other threads is
  // always queued to it and never run on the posting thread.
  core->context_acquired = g_main_context_acquire(g_main_context_default());
  core->context = std::move(context);
  const ShellConfig& config = core->context->config;
  if (core->autostart_args) {
    core->autostart = std::make_shared<Autostart>(config.product_name, *core->autostart_args, core->autostart_options);
  }
  for (const auto& window : config.windows) {
    if (!window.create) continue;
    auto created = core->create_window(window);
    if (!created) return err(std::move(created).error());
  }
  // Every window has its icon now; the window system keeps its own copy.
  core->context->default_window_icon = Icon{};
  core->loop = g_main_loop_new(nullptr, FALSE);
  detail::route_window_closes(core.get());
  return App(core);
}

// ---- App ------------------------------------------------------------------------------------

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
App::~App() = default;
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

Handle App::handle() const { return Handle(core_); }

int App::run(RunEventHandler on_event) {
  core_->on_event = std::move(on_event);
  // The setup hook runs first thing in the loop, before any message from a page.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* core = static_cast<detail::Core*>(data);
        Handle handle = core->handle();
        if (core->setup) core->setup(handle);
        if (core->on_event) core->on_event(handle, RunEvent::ready);
        return G_SOURCE_REMOVE;
      },
      core_.get(), nullptr);
  if (!core_->exit_requested) g_main_loop_run(core_->loop);
  // One opened after the quit began, in the loop's last turn, goes the same way.
  core_->open_dialogs.close_all();
  if (core_->on_event) core_->on_event(Handle(core_), RunEvent::exit);
  core_->destroy_windows();
  return core_->exit_status;
}

}  // namespace tf::shell
