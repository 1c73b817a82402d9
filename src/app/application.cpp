#include "app/application.hpp"

#include <memory>
#include <utility>

#include "app/command_rows.hpp"
#include "app/context.hpp"
#include "app/exit_handler.hpp"
#include "app/identity.hpp"
#include "app/page_load.hpp"
#include "app/setup_hook.hpp"
#include "app/shell_app.hpp"
#include "core/command_table.hpp"
#include "core/executor.hpp"
#include "mesh/contribute_switch.hpp"
#include "mesh/node_worker.hpp"
#include "models/commands.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "tf/diag.hpp"
#include "tf/platform/app_activation.hpp"
#include "tf/platform/bounded_run.hpp"
#include "tf/shell/app.hpp"
#include "tf/shell/assets.hpp"
#include "tf/shell/context.hpp"

namespace tallowfinch::app {
namespace {

constexpr int kStartupFailure = 101;

}  // namespace

tf::shell::InvokeHandler command_invoke_handler(std::shared_ptr<const core::CommandTable> table) {
  return [table = std::move(table)](const tf::shell::Handle&, const tf::shell::Invoke& invoke,
                                    tf::shell::InvokeReply reply) {
    return table->dispatch(core::Call{invoke.command, core::CallArgs{invoke.args, false},
                                      [reply](core::Reply r) { reply.answer(std::move(r)); }});
  };
}

int run_application(StackHooks hooks) {
  // A start-up that fails from here on leaves nothing running: the members started before this
  // are stopped, then the status is returned.
  auto startup_failed = [&hooks] {
    if (hooks.mark_stack_stopping) hooks.mark_stack_stopping();
    if (hooks.shutdown_stack) hooks.shutdown_stack();
    return kStartupFailure;
  };
  // Shared state.
  if (hooks.start_power_supervisor) hooks.start_power_supervisor();
  auto app_state = state::app_state_new(
      std::make_shared<state::JsonFileStore>(state::default_store_folder() / state::settings_store_file_name));
  auto node_runtime = std::make_shared<nightweave_core::agent::NodeRuntime>();
  if (!mesh::contribute_feature_enabled()) {
    tf::diag::line("nightWeave contribute is disabled in this version — policy/heartbeat loop not started");
  }
  auto download_session = nightweave_core::model_manager::download::DownloadSession::create();
  auto slots = state::runtime_slots_new(node_runtime, download_session);

  // The application as the commands see it; connected to the shell once that is built.
  auto app = std::make_shared<ShellApp>();
  // Built once: every row, hook, start and exit step below is given what it needs from here.
  const Context ctx = make_context(app, app_state, slots, core::Executor::pools());
  auto table = std::make_shared<const core::CommandTable>(ctx.executor, command_rows(ctx));

  tf::shell::Builder builder;
  builder.autostart_plugin({"--minimized"})
      .manage(app_state)
      .manage(slots)
      .on_page_load(on_page_load)
      .invoke_handler(command_invoke_handler(table))
      .setup([ctx](const tf::shell::Handle&) { setup_app(ctx.app, *ctx.state, setup_starts(ctx)); });

  // The generated context, built alone on a thread with an 8 MiB stack.
  auto context = tf::shell::build_context_on_thread([] { return describe_application(); });
  if (!context) {
    const auto& error = context.error();
    if (error.kind == tf::shell::ContextThreadError::Kind::thread_not_started) {
      tf::diag::log("unable to create thread with 8MiB stack: {}", error.message);
    } else {
      tf::diag::line("the generated context failed during its creation");
    }
    return startup_failed();
  }

  auto built = builder.build(std::move(context).value());
  if (!built) {
    tf::diag::log("failed to build tallowFinch cockpit: {}", built.error());
    return startup_failed();
  }
  tf::shell::App application = std::move(built).value();
  tf::shell::Handle handle = application.handle();
  app->attach(handle);

  // Another launch asks this copy, over the session bus, to come to the front.
  auto activation =
      tf::platform::ActivationService::start(handle.config().identifier, [app] { app->present_window("main"); });

  ExitHandler exit_handler(
      {hooks.mark_stack_stopping, [slots = ctx.slots] { models::cancel_model_downloads(*slots); },
       [app = ctx.app, slots = ctx.slots, state = ctx.state] { mesh::stop_node_worker(*app, *slots, *state); },
       hooks.shutdown_stack, hooks.release_singleton_lock, [] { tf::platform::ToolRuns::process().end(); },
       [] { tf::platform::ToolRuns::process().finish(); }});
  if (hooks.on_stop_requested) hooks.on_stop_requested([handle] { handle.exit(0); });

  // Every quit goes through the shell's exit request, whatever began it (the window's close, the
  // page closing it, an exit asked of the shell, a signal's stop). The quit asks for the stop before
  // anything else, so that every wait of the stack wakes as it does at a signal (a restart waiting
  // for its member gives up) and no step below waits on one; from there on the exit's steps run on
  // this thread, and the stop's watchdog bounds them as it bounds a signal's stop.
  const int status = application.run([&exit_handler, &hooks](const tf::shell::Handle&, tf::shell::RunEvent e) {
    if (e != tf::shell::RunEvent::ready && hooks.request_quit) hooks.request_quit();
    exit_handler.on_run_event(e);
  });
  activation.reset();
  app->detach();
  return status;
}

}  // namespace tallowfinch::app
