#pragma once
// The running application as the command bodies and the setup hook see it, on top of the
// web-view shell: the shell's start-at-login plug-in, events, the window
// and the save dialog.

#include <memory>
#include <mutex>
#include <optional>

#include "core/app_handle.hpp"
#include "tf/shell/app.hpp"

namespace tallowfinch::app {

class ShellApp final : public core::AppHandle {
 public:
  // Connects the shell once the application is built; before that only the store works.
  void attach(tf::shell::Handle handle);
  // Disconnects the shell once its event loop has ended: tasks that still hold the application
  // reach no window from then on (events and scripts go nowhere).
  void detach();

  core::AutostartFacility& autostart() override { return autostart_; }
  void emit(std::string_view event, std::string payload_json) override;
  void choose_markdown_save_path(std::string_view default_name, SaveChoice chosen) override;
  void apply_translucent_background(std::string_view window) override;
  void present_window(std::string_view window) override;
  void eval_script(std::string_view window, std::string script) override;

 private:
  class ShellAutostart final : public core::AutostartFacility {
   public:
    explicit ShellAutostart(ShellApp& app) : app_(app) {}
    tf::Status<std::string> enable() override;
    tf::Status<std::string> disable() override;

   private:
    ShellApp& app_;
  };

  std::optional<tf::shell::Handle> shell() const;
  // The shell's start-at-login plug-in; without a shell, the text the page is shown.
  tf::Result<std::shared_ptr<tf::shell::Autostart>, std::string> autostart_plugin() const;

  mutable std::mutex mutex_;
  std::optional<tf::shell::Handle> shell_;
  ShellAutostart autostart_{*this};
};

}  // namespace tallowfinch::app
