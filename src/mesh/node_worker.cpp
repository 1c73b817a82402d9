#include "mesh/node_worker.hpp"

#include <algorithm>

#include "mesh/contribute_switch.hpp"
#include "mesh/leave.hpp"
#include "mesh/membership_deps.hpp"
#include "nightweave_core/agent_server/bind_error.hpp"
#include "nightweave_core/agent_server/server.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/diag.hpp"

namespace tallowfinch::mesh {

namespace as = nightweave_core::agent_server;

namespace {

// The self device's trust identity for an owner.
void set_self_device_identity(nightweave_core::agent::AgentConfig& c, const std::string& node_id) {
  auto entry = as::self_device_trust_entry(node_id);
  c.node_id = node_id;
  c.trust_class = std::move(entry.trust_class);
  c.owner_id = std::move(entry.owner_id);
  c.customer_id = std::move(entry.customer_id);
  c.trust_domain = std::move(entry.trust_domain);
}

}  // namespace

tf::Result<StartedAgent, MeshError> start_agent_server_worker(AgentStart start) {
  TF_ASSIGN_OR_RETURN(auto signing, start.keys.signing_key());
  nightweave_core::agent::AgentConfig config{
      .node_id = {},
      .box_secret = nightweave_core::crypto::SecretBytes(start.keys.box_private),
      .ollama_url = start.ollama_url,
      .trust_class = {},
      .owner_id = {},
      .customer_id = {},
      .trust_domain = {},
      .scheduler_url = start.scheduler_url,
      .backend_ok = as::default_backend_ok(),
      .kill_notify = as::default_kill_notify(),
      .signing_key = std::move(signing),
      .heartbeat_interval_secs = 1.0,
  };
  set_self_device_identity(config, start.node_id);
  auto worker = std::make_shared<NodeWorker>();
  worker->shutdown = config.kill_notify;
  worker->running = config.backend_ok;
  auto started = as::start_agent_server(std::move(config), start.runtime, start.allowed_models, start.port);
  if (!started)
    return tf::err(MeshError(MeshError::Kind::agent_not_started, as::agent_bind_error_text(started.error())));
  worker->agent = std::move(started->state);
  worker->task = std::move(started->serve_task);
  worker->port = started->port;
  return StartedAgent{std::move(worker)};
}

MembershipCounts membership_counts(state::RuntimeSlots& slots) {
  std::lock_guard turn(slots.membership_mutex);
  return {slots.leaves, slots.revokes, slots.leaving > 0};
}

std::optional<MeshError> membership_lost(const state::RuntimeSlots& slots, const MembershipCounts& began,
                                         const state::AppSettings& live, const MembershipDeps& deps,
                                         std::string_view flow) {
  if (slots.revokes != began.revokes || !deps.consent_allows(live.consent)) {
    return MeshError(MeshError::Kind::consent_revoked_during, std::string(flow));
  }
  if (slots.leaves != began.leaves || slots.leaving > 0) {
    return MeshError(MeshError::Kind::left_during, std::string(flow));
  }
  return std::nullopt;
}

void stop_work_locked(state::RuntimeSlots& slots) {
  {
    std::lock_guard lock(slots.node_worker_mutex);
    if (slots.node_worker) signal_worker(*slots.node_worker);
  }
  for (const auto& pending : slots.pending_workers) signal_worker(*pending);
}

void drop_pending_locked(state::RuntimeSlots& slots, const std::shared_ptr<NodeWorker>& worker) {
  std::erase(slots.pending_workers, worker);
}

namespace {

// The worker's node identity, scheduler, allowlist and models follow the settings. In-memory only.
void rearm(NodeWorker& worker, const state::AppSettings& settings, std::optional<std::vector<std::string>> models) {
  set_worker_node_id(worker, *settings.node_id);
  worker.agent->write_config([&](nightweave_core::agent::AgentConfig& c) { c.scheduler_url = settings.scheduler_url; });
  worker.agent->replace_allowlist(nightweave_core::model_manager::download::manifest_from_models(settings.warm_models));
  if (models) worker.agent->runtime().set_models(std::move(*models));
}

std::shared_ptr<NodeWorker> current_worker(state::RuntimeSlots& slots) {
  std::lock_guard lock(slots.node_worker_mutex);
  return slots.node_worker;
}

// Why the live record no longer wants the worker a start began for; none when it still does.
std::optional<MeshError> start_lost(const state::RuntimeSlots& slots, const MembershipCounts& began,
                                    const state::AppSettings& copy, const state::AppSettings& live,
                                    const MembershipDeps& deps) {
  if (auto lost = membership_lost(slots, began, live, deps, "start")) return lost;
  if (!live.joined || live.node_id != copy.node_id) return MeshError(MeshError::Kind::left_during, "start");
  return std::nullopt;
}

}  // namespace

tf::Status<MeshError> start_mesh_worker(state::AppState& state, state::RuntimeSlots& slots,
                                        const MembershipDeps& deps) {
  if (!deps.contribute_enabled) {
    (void)state.settings.snapshot();
    return tf::Unit{};
  }
  // The counts before the copy: a leave or revoke after this point is seen before the worker serves.
  const MembershipCounts began = membership_counts(slots);
  // A leave under way owns the membership until it has written "not joined".
  if (began.leaving) return tf::err(MeshError(MeshError::Kind::left_during, "start"));
  const state::AppSettings copy = state.settings.snapshot();

  // The keys come from the keystore gate, never from the settings copy.
  auto keys = deps.wait_for_keys(deps.worker_key_wait);
  if (!keys) {
    return tf::err(MeshError(MeshError::Kind::keys_not_ready, state::keystore_status_json(deps.keystore_status())));
  }
  if (!copy.node_id) return tf::err(MeshError(MeshError::Kind::missing_node_id));
  // A node whose consent was revoked (or never given) serves nobody's jobs.
  if (!deps.consent_allows(copy.consent)) return tf::err(MeshError(MeshError::Kind::consent_required));
  TF_RETURN_IF_ERROR(keys->signing_key());

  // A worker whose server no longer serves (its serving loop failed) is not re-armed: it leaves the
  // slot, its port is cleared and it is closed, and a fresh agent is started in its place.
  auto current = current_worker(slots);
  if (current && current->task && !current->task->serving()) {
    {
      std::lock_guard turn(slots.membership_mutex);
      bool taken = false;
      {
        std::lock_guard lock(slots.node_worker_mutex);
        if (slots.node_worker == current) {
          slots.node_worker.reset();
          taken = true;
        }
      }
      if (taken) state.agent_port.replace(std::nullopt);
    }
    close_worker(*current);
    current.reset();
  }

  // A worker in the slot keeps its server and port, and stays in the slot: a stop reaches it
  // throughout. It serves again only once the live record still wants it.
  if (current) {
    const std::string url =
        current->agent->read_config([](const nightweave_core::agent::AgentConfig& c) { return c.ollama_url; });
    auto models = deps.list_installed_models(url);
    std::lock_guard turn(slots.membership_mutex);
    if (auto lost = start_lost(slots, began, copy, state.settings.snapshot(), deps)) return tf::err(std::move(*lost));
    if (current_worker(slots) != current) return tf::err(MeshError(MeshError::Kind::left_during, "start"));
    rearm(*current, copy, std::move(models));
    state.agent_port.replace(current->port);
    current->running->set(true);
    return tf::Unit{};
  }

  AgentStart start;
  start.node_id = *copy.node_id;
  start.keys = *keys;
  start.ollama_url = deps.runtime_url();
  start.scheduler_url = copy.scheduler_url;
  start.allowed_models = copy.warm_models;
  start.runtime = slots.node_runtime;
  start.port = deps.agent_port;
  TF_ASSIGN_OR_RETURN(StartedAgent agent, deps.start_agent(std::move(start)));
  std::shared_ptr<NodeWorker> worker = std::move(agent.worker);
  std::optional<MeshError> lost;
  {
    std::lock_guard turn(slots.membership_mutex);
    lost = start_lost(slots, began, copy, state.settings.snapshot(), deps);
    bool placed = false;
    if (!lost) {
      std::lock_guard lock(slots.node_worker_mutex);
      // Two starts at once (the launch task and the late-arrival worker): the first one placed serves.
      if (!slots.node_worker) {
        slots.node_worker = worker;
        placed = true;
      }
    }
    if (placed) {
      state.agent_port.replace(worker->port);
      return tf::Unit{};
    }
    signal_worker(*worker);
  }
  // Outside the turn: a server's drain never holds up a stop.
  close_worker(*worker);
  if (lost) return tf::err(std::move(*lost));
  return tf::Unit{};
}

void mesh_worker_start_task(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                            std::shared_ptr<const MembershipDeps> deps) {
  auto started = start_mesh_worker(*state, *slots, *deps);
  if (!started) tf::diag::log("mesh worker start skipped: {}", started.error().display());
}

void keystore_late_arrival_worker(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                                  std::shared_ptr<const MembershipDeps> deps) {
  auto started = start_mesh_worker(*state, *slots, *deps);
  if (started) {
    tf::diag::line("keystore_late_arrival_worker_started");
  } else {
    tf::diag::log("keystore_late_arrival_worker_skipped reason={}", started.error().display());
  }
}

void signal_worker(NodeWorker& worker) {
  if (worker.shutdown) worker.shutdown->notify_waiters();
  if (worker.running) worker.running->set(false);
}

void close_worker(NodeWorker& worker) {
  signal_worker(worker);
  if (worker.task) worker.task->stop();
}

std::shared_ptr<NodeWorker> take_worker(state::RuntimeSlots& slots) {
  std::lock_guard lock(slots.node_worker_mutex);
  return std::exchange(slots.node_worker, nullptr);
}

void set_worker_node_id(NodeWorker& worker, const std::string& node_id) {
  if (worker.agent)
    worker.agent->write_config([&](nightweave_core::agent::AgentConfig& c) { set_self_device_identity(c, node_id); });
}

void stop_node_worker(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state) {
  {
    std::lock_guard turn(slots.membership_mutex);
    ++slots.leaves;  // a start or join under way gives up
    stop_work_locked(slots);
    {
      std::lock_guard lock(slots.node_worker_mutex);
      slots.node_worker.reset();
    }
    // A leave under way is the user's stop in flight: its heartbeat and drain are cut short with
    // the process, its writes are not.
    if (state::leave_begun(state)) (void)write_left_locked(app, state);
  }
  state.agent_port.replace(std::nullopt);
}

}  // namespace tallowfinch::mesh
