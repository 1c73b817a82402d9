#include "app/setup_hook.hpp"

#include <string>

#include "auth/session_service.hpp"
#include "core/running_bundle.hpp"
#include "install_guard/commands.hpp"
#include "mesh/keystore_read.hpp"
#include "mesh/node_worker.hpp"
#include "models/convergence.hpp"
#include "state/app_ollama_url.hpp"
#include "state/settings_store.hpp"

namespace tallowfinch::app {

std::function<void(std::string base_url)> model_convergence_start(core::Executor executor,
                                                                  std::shared_ptr<state::AppState> state,
                                                                  std::shared_ptr<state::RuntimeSlots> slots) {
  return [executor = std::move(executor), state = std::move(state), slots = std::move(slots)](std::string base_url) {
    models::ConvergenceSources sources;
    sources.session = slots->convergence_session;
    // Its pulls may take an hour: a long wait, on a thread of its own.
    executor.post_long([base_url = std::move(base_url), state, sources = std::move(sources)] {
      models::converge_models_at_launch(base_url, state, sources);
    });
  };
}

SetupStarts setup_starts(const Context& ctx) {
  SetupStarts starts;
  starts.keystore_read = [gate = ctx.keystore, targets = mesh::KeystoreReadTargets{ctx.state, ctx.slots, ctx.membership,
                                                                                   ctx.secrets, ctx.executor}] {
    mesh::start_keystore_read(gate, targets);
  };
  starts.node_worker_start = [executor = ctx.executor, state = ctx.state, slots = ctx.slots,
                              membership = ctx.membership] {
    // It waits for the node keys (up to thirty seconds) and starts a server: a long wait, on a
    // thread of its own.
    executor.post_long([state, slots, membership] { mesh::mesh_worker_start_task(state, slots, membership); });
  };
  starts.model_convergence = model_convergence_start(ctx.executor, ctx.state, ctx.slots);
  starts.session_refresh = [sessions = ctx.sessions] { auth::start_session_refresh_worker(sessions); };
  return starts;
}

void setup_app(std::shared_ptr<core::AppHandle> app, state::AppState& state, const SetupStarts& starts) {
  // The duplicate-copy scan on its own thread; it decides itself whether to scan (not with the
  // install checks skipped, not outside an Applications folder) and returns at once.
  install_guard::scan_duplicates_in_background(app, core::running_bundle_path());

  // The model-family convergence, started detached with this base URL and the state. It runs
  // concurrently with the rest of the hook.
  if (starts.model_convergence) starts.model_convergence(state::ollama_base_url());

  // The window's translucent background.
  app->apply_translucent_background("main");

  // The stored settings replace the fresh record when they read; otherwise the fresh record
  // stays (an unreadable store is set aside or kept beside it, with a line). Loaded before the
  // keystore read starts, so a stored record never overwrites keys that the read installs.
  state::load_settings_at_startup(state);

  // The keystore read of the node keys; it returns at once and the keys arrive on its own threads.
  if (starts.keystore_read) starts.keystore_read();

  // The node-worker start task, on a thread of its own.
  if (starts.node_worker_start) starts.node_worker_start();

  // The session-refresh worker, on a thread of its own: its first pass refreshes a stored
  // session right away, then every twelve hours.
  if (starts.session_refresh) starts.session_refresh();
}

}  // namespace tallowfinch::app
