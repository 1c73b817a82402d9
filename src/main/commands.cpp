// The command table: one row per command, in the order the pages' commands are listed.
//
// To add a command: declare its body in its module's header as
//   tallowfinch::Reply my_command_cmd(const tallowfinch::Managed&, <one parameter per argument>);
// include that header below and add one line to the list:
//   now("my_command", my_command_cmd, required<bool>("someFlag")),       // runs on the event loop
//   task("my_command", my_command_cmd, optional<std::string>("hint")),    // runs on the worker pool
// JSON argument keys are camelCase, exactly as the page sends them.
#include "main/commands.hpp"

#include <string>

#include "auth/commands.hpp"
#include "main/app_commands.hpp"

namespace tallowfinch {

std::vector<CommandTable::Row> command_rows() {
  return {
      now("get_settings", get_settings_cmd),
      now("save_settings", save_settings_cmd, required<state::AppSettings>("settings")),
      now("load_persisted", load_persisted_cmd),
      now("set_autostart", set_autostart_cmd, required<bool>("enabled")),
      now("cockpit_ready", cockpit_ready_cmd),
      now("save_report_markdown", save_report_markdown_cmd, required<std::string>("content"),
          required<std::string>("defaultName")),
      // Sign-in. logout runs as a task too: its secret-store delete can wait on an unlock prompt.
      task("begin_social_login", auth::begin_social_login_cmd, optional<std::string>("connection"),
           optional<std::string>("loginHint")),
      task("refresh_session", auth::refresh_session_cmd),
      task("get_login_state", auth::get_login_state_cmd),
      task("logout", auth::logout_cmd),
  };
}

}  // namespace tallowfinch
