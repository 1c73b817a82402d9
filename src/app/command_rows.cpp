// The command table: one row per command, in the order the pages' commands are listed.
//
// To add a command: declare its body in its module's header as
//   tallowfinch::core::Reply my_command_cmd(const tallowfinch::core::Managed&, <one parameter per argument>);
// include that header below and add one line to the list:
//   now("my_command", my_command_cmd, required<bool>("someFlag")),       // runs on the event loop
//   task("my_command", my_command_cmd, optional<std::string>("hint")),    // runs on the worker pool
//   blocking("my_command", my_command_cmd),                               // runs on the blocking pool
//   blocking_replying("my_command", my_command_cmd),  // blocking pool, answers through a respond
//
// The rule for a row's kind, by what its body may wait on:
// - blocking: a tool or child process, the secret store, the network (the local model runtime too)
//   or a file of unbounded size, however briefly it usually answers;
// - now: nothing but memory, the application's own locks and its small settings file;
// - task: the rest (work that takes a while or hands long work on, waiting on nothing above).
// The window's thread never waits on a blocking row's kind of work.
// JSON argument keys are camelCase, exactly as the page sends them.
#include "app/command_rows.hpp"

#include <string>

#include "app/commands.hpp"
#include "auth/commands.hpp"
#include "install_guard/commands.hpp"
#include "mesh/commands.hpp"
#include "models/commands.hpp"

namespace tallowfinch::app {

using core::blocking;
using core::blocking_replying;
using core::now;
using core::optional;
using core::required;
using core::task;

std::vector<core::CommandTable::Row> command_rows() {
  return {
      now("get_settings", get_settings_cmd),
      now("save_settings", save_settings_cmd, required<state::AppSettings>("settings")),
      now("load_persisted", load_persisted_cmd),
      now("set_autostart", set_autostart_cmd, required<bool>("enabled")),
      now("cockpit_ready", cockpit_ready_cmd),
      now("save_report_markdown", save_report_markdown_cmd, required<std::string>("content"),
          required<std::string>("defaultName")),
      // Sign-in. The login waits for the browser's callback for minutes; the others ask the secret
      // store (which can wait on an unlock prompt) and the refresh the identity service.
      blocking("begin_social_login", auth::begin_social_login_cmd, optional<std::string>("connection"),
               optional<std::string>("loginHint")),
      blocking("refresh_session", auth::refresh_session_cmd),
      blocking("get_login_state", auth::get_login_state_cmd),
      blocking("logout", auth::logout_cmd),
      // The node.
      now("get_status", mesh::get_status_cmd),
      now("set_paused", mesh::set_paused_cmd, required<bool>("paused")),
      now("set_instant_off", mesh::set_instant_off_cmd, required<bool>("off")),
      now("revoke_consent", mesh::revoke_consent_cmd),
      now("grant_consent", mesh::grant_consent_cmd),
      now("decline_mesh", mesh::decline_mesh_cmd),
      now("contribute_feature_enabled", mesh::contribute_feature_enabled_cmd),
      // Membership: key waits, the secret store, the host's tools and HTTP, called directly. A join
      // asked for while one runs is answered with its result and holds no thread meanwhile.
      blocking_replying("auto_join_mesh", mesh::auto_join_mesh_cmd),
      blocking("leave_mesh_cmd", mesh::leave_mesh_cmd),
      blocking("get_mesh_view", mesh::get_mesh_view_cmd),
      now("list_duplicate_copies", install_guard::list_duplicate_copies_cmd),
      // Repeats the whole search (up to six seconds) and may detach a disk image.
      blocking("trash_duplicate_copy", install_guard::trash_duplicate_copy_cmd, required<std::string>("path")),
      now("dismiss_duplicate_notice", install_guard::dismiss_duplicate_notice_cmd),
      // Local models.
      task("start_model_download", models::start_model_download_cmd, required<bool>("includeOptional"),
           optional<std::vector<std::string>>("modelIds")),
      task("get_model_download_status", models::get_model_download_status_cmd),
      now("cancel_model_download", models::cancel_model_download_cmd),
      // Asks the model runtime for its models and, without a recommendation yet, runs the probe's tools.
      blocking("list_model_inventory", models::list_model_inventory_cmd),
      // Hardware: three tools, each given up to four seconds.
      blocking("probe_hardware", models::probe_hardware_cmd),
  };
}

}  // namespace tallowfinch::app
