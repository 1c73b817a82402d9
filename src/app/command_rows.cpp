// The command table: one row per command, in the order the pages' commands are listed.
//
// To add a command: declare its body in its module's header with the parameters it works on
// first, then one parameter per argument:
//   tallowfinch::core::Reply my_command_cmd(state::AppState& state, bool some_flag);
// include that header below and add one line to the list, binding the body to what it needs from
// the context (a shared pointer captured, so a task keeps it alive):
//   now("my_command", [state = ctx.state](bool flag) { return my_command_cmd(*state, flag); },
//       required<bool>("someFlag")),                                    // runs on the event loop
//   now_replying("my_command", [...](core::Respond respond) { ... }),  // starts there, answers later
//   task("my_command", ..., optional<std::string>("hint")),             // runs on the worker pool
//   blocking("my_command", ...),                                        // runs on the blocking pool
//   blocking_replying("my_command", [...](core::Respond respond) { ... }),  // blocking pool, answers through respond
//   long_wait("my_command", ...),                                       // runs on a thread of its own
//   long_wait_replying("my_command", [...](core::Respond respond) { ... }),  // its own thread, answers through respond
//
// The rule for a row's kind, by what its body may wait on:
// - long_wait: a wait that may last minutes (the browser's callback, the node keys): it must not
//   hold a thread that the blocking rows need;
// - blocking: a tool or child process, the secret store, the network (the local model runtime too)
//   or a file of unbounded size, however briefly it usually answers, each within a bound of seconds;
// - now: nothing but memory, the application's own locks and its small settings file;
// - now_replying: what the user is asked (a dialog), shown at once and answered later, and a
//   user's stop whose rest may wait (a leave): it begins here and hands the rest to a thread of its
//   own, so that it never queues behind other work;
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
using core::long_wait;
using core::long_wait_replying;
using core::now;
using core::now_replying;
using core::optional;
using core::required;
using core::task;

std::vector<core::CommandTable::Row> command_rows(const Context& ctx) {
  // Each body holds shared pointers to what it uses, so a call in flight outlives the table.
  auto app = ctx.app;
  auto st = ctx.state;
  auto slots = ctx.slots;
  auto sessions = ctx.sessions;
  auto gate = ctx.keystore;
  auto membership = ctx.membership;
  auto joins = ctx.joins;
  auto leaves = ctx.leaves;
  auto executor = ctx.executor;
  return {
      now("get_settings", [st] { return get_settings_cmd(*st); }),
      now(
          "save_settings",
          [st, slots](state::AppSettings settings) { return save_settings_cmd(*st, *slots, std::move(settings)); },
          required<state::AppSettings>("settings")),
      now("load_persisted", [st, gate] { return load_persisted_cmd(*st, *gate); }),
      now(
          "set_autostart", [app, st, slots](bool enabled) { return set_autostart_cmd(*app, *st, *slots, enabled); },
          required<bool>("enabled")),
      now("cockpit_ready", cockpit_ready_cmd),
      // Answers once its dialog does (a quit closes it as cancelled); the write runs on the blocking pool.
      now_replying(
          "save_report_markdown",
          [app, executor](core::Respond respond, std::string content, std::string default_name) {
            save_report_markdown_cmd(*app, executor, std::move(content), std::move(default_name), std::move(respond));
          },
          required<std::string>("content"), required<std::string>("defaultName")),
      // Sign-in. The login waits for the browser's callback for minutes; the others ask the secret
      // store (which can wait on an unlock prompt) and the refresh the identity service. The
      // sign-out is a user's stop: it takes a thread of its own and never queues behind the pool.
      long_wait(
          "begin_social_login",
          [sessions](std::optional<std::string> connection, std::optional<std::string> login_hint) {
            return auth::begin_social_login_cmd(*sessions, connection, login_hint);
          },
          optional<std::string>("connection"), optional<std::string>("loginHint")),
      blocking("refresh_session", [sessions] { return auth::refresh_session_cmd(*sessions); }),
      blocking("get_login_state", [sessions] { return auth::get_login_state_cmd(*sessions); }),
      long_wait("logout", [sessions] { return auth::logout_cmd(*sessions); }),
      // The node.
      now("get_status", [st, gate] { return mesh::get_status_cmd(*st, *gate); }),
      now(
          "set_paused", [st, gate](bool paused) { return mesh::set_paused_cmd(*st, *gate, paused); },
          required<bool>("paused")),
      now(
          "set_instant_off", [st, gate](bool off) { return mesh::set_instant_off_cmd(*st, *gate, off); },
          required<bool>("off")),
      now("revoke_consent", [slots, st] { return mesh::revoke_consent_cmd(*slots, *st); }),
      now("grant_consent", [slots, st, membership] { return mesh::grant_consent_cmd(*slots, *st, *membership); }),
      now("decline_mesh", [slots, st, membership] { return mesh::decline_mesh_cmd(*slots, *st, *membership); }),
      now("contribute_feature_enabled", mesh::contribute_feature_enabled_cmd),
      // Membership: key waits (up to two minutes), the secret store, the host's tools and HTTP, called
      // directly. A join or a leave asked for while one runs is answered with its result and holds no
      // thread meanwhile. A leave is a user's stop: its first turn (memory and the settings file)
      // runs here when asked, its heartbeat and drain on a thread of its own.
      long_wait_replying("auto_join_mesh",
                         [joins, app, slots, st, membership](core::Respond respond) {
                           mesh::auto_join_mesh_cmd(*joins, *app, *slots, *st, *membership, std::move(respond));
                         }),
      now_replying("leave_mesh_cmd",
                   [leaves, app, slots, st, membership, executor](core::Respond respond) {
                     mesh::leave_mesh_cmd(leaves, app, slots, st, membership, executor, std::move(respond));
                   }),
      blocking("get_mesh_view", [st, membership] { return mesh::get_mesh_view_cmd(*st, *membership); }),
      now("list_duplicate_copies", install_guard::list_duplicate_copies_cmd),
      // Repeats the whole search (up to six seconds) and may detach a disk image.
      blocking("trash_duplicate_copy", install_guard::trash_duplicate_copy_cmd, required<std::string>("path")),
      now("dismiss_duplicate_notice", install_guard::dismiss_duplicate_notice_cmd),
      // Local models.
      task(
          "start_model_download",
          [executor, app, st, slots](bool include_optional, std::optional<std::vector<std::string>> model_ids) {
            return models::start_model_download_cmd(executor, app, st, slots, include_optional, std::move(model_ids));
          },
          required<bool>("includeOptional"), optional<std::vector<std::string>>("modelIds")),
      task("get_model_download_status", [slots] { return models::get_model_download_status_cmd(*slots); }),
      now("cancel_model_download", [slots] { return models::cancel_model_download_cmd(*slots); }),
      // Asks the model runtime for its models and, without a recommendation yet, runs the probe's tools.
      blocking("list_model_inventory", [st] { return models::list_model_inventory_cmd(*st); }),
      // Hardware: three tools, each given up to four seconds.
      blocking("probe_hardware", [st] { return models::probe_hardware_cmd(*st); }),
  };
}

}  // namespace tallowfinch::app
