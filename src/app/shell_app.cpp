/*
 * Wraps the web-view shell handle behind a mutex so that any thread can reach the window, events,
 * dialogs and start-at-login plug-in. When no shell is attached, each request does nothing or
 * reports a failure. attach and detach bracket the shell's lifetime, and every forwarding call
 * takes the handle through shell() and acts outside the lock.
 */
#include "app/shell_app.hpp"

#include <utility>

#include "app/errors.hpp"
#include "tf/platform/save_dialog.hpp"

namespace tallowfinch::app {

void ShellApp::attach(tf::shell::Handle handle) {
  std::lock_guard lock(mutex_);
  shell_ = std::move(handle);
}

void ShellApp::detach() {
  std::lock_guard lock(mutex_);
  shell_.reset();
}

std::optional<tf::shell::Handle> ShellApp::shell() const {
  std::lock_guard lock(mutex_);
  // Returns by value, so the lock covers only the read of the optional, and the caller's shell
  // call runs unlocked.
  return shell_;
}

void ShellApp::emit(std::string_view event, std::string payload_json) {
  if (auto s = shell()) s->emit(event, std::move(payload_json));
}

void ShellApp::choose_markdown_save_path(std::string_view default_name, SaveChoice chosen) {
  // Without the shell (not yet attached, or its loop ended) there is no window to show it over.
  auto s = shell();
  if (!s) {
    chosen(std::nullopt);
    return;
  }
  tf::platform::show_save_dialog(s->open_dialogs(), {std::string(default_name), "Markdown", "md"}, std::move(chosen));
}

void ShellApp::apply_translucent_background(std::string_view window) {
  if (auto s = shell()) s->apply_translucent_background(window);
}

void ShellApp::present_window(std::string_view window) {
  if (auto s = shell()) s->present(window);
}

void ShellApp::eval_script(std::string_view window, std::string script) {
  if (auto s = shell()) s->eval(window, std::move(script));
}

tf::Result<std::shared_ptr<tf::shell::Autostart>, std::string> ShellApp::autostart_plugin() const {
  auto s = shell();
  // The error is the display text of the unregistered-autostart error, so enable and disable
  // report it to the page instead of failing silently.
  if (!s) return tf::err(AppError(AppError::Kind::autostart_unregistered).display());
  return s->autostart();
}

tf::Status<std::string> ShellApp::ShellAutostart::enable() {
  // An error from autostart_plugin returns here unchanged; otherwise the plug-in's own status is
  // returned.
  TF_ASSIGN_OR_RETURN(const auto plugin, app_.autostart_plugin());
  return plugin->enable();
}

tf::Status<std::string> ShellApp::ShellAutostart::disable() {
  TF_ASSIGN_OR_RETURN(const auto plugin, app_.autostart_plugin());
  return plugin->disable();
}

}  // namespace tallowfinch::app
