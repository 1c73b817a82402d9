#include "mesh/node_worker.hpp"

#include "mesh/contribute_switch.hpp"
#include "mesh/join.hpp"
#include "mesh/membership_deps.hpp"
#include "nightweave_core/agent_server/bind_error.hpp"
#include "nightweave_core/agent_server/server.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "tf/diag.hpp"

namespace tallowfinch::mesh {

namespace as = nightweave_core::agent_server;

namespace {

// The self device's trust identity for an owner.
void set_self_device_identity(as::AgentConfig& c, const std::string& node_id) {
  auto entry = as::self_device_trust_entry(node_id);
  c.node_id = node_id;
  c.trust_class = std::move(entry.trust_class);
  c.owner_id = std::move(entry.owner_id);
  c.customer_id = std::move(entry.customer_id);
  c.trust_domain = std::move(entry.trust_domain);
}

}  // namespace

tf::Result<StartedAgent, std::string> start_agent_server_worker(AgentStart start) {
  auto signing = start.keys.signing_key();
  if (!signing) return tf::err(std::string(nightweave_core::crypto::display_text(signing.error())));
  as::AgentConfig config{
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
      .signing_key = std::move(signing).value(),
      .heartbeat_interval_secs = 1.0,
  };
  set_self_device_identity(config, start.node_id);
  auto worker = std::make_shared<NodeWorker>();
  worker->shutdown = config.kill_notify;
  worker->running = config.backend_ok;
  auto started = as::start_agent_server(std::move(config), start.runtime, start.allowed_models, start.port);
  if (!started) return tf::err(as::agent_bind_error_text(started.error()));
  worker->agent = std::move(started->state);
  worker->task = std::move(started->serve_task);
  worker->port = started->port;
  return StartedAgent{worker->port, std::move(worker)};
}

namespace {

// The worker in the slot serves again under the node's current identity and models.
void rearm(NodeWorker& worker, const state::AppSettings& settings, const MembershipDeps& deps) {
  set_worker_node_id(worker, *settings.node_id);
  worker.agent->write_config([&](as::AgentConfig& c) { c.scheduler_url = settings.scheduler_url; });
  worker.agent->replace_allowlist(nightweave_core::model_manager::download::manifest_from_models(settings.warm_models));
  const std::string url = worker.agent->read_config([](const as::AgentConfig& c) { return c.ollama_url; });
  auto models = run_blocking<std::vector<std::string>>(deps.spawn_blocking,
                                                       [&deps, url] { return deps.list_installed_models(url); });
  if (models) worker.agent->runtime().set_models(std::move(models).value());
  worker.running->set(true);
}

}  // namespace

tf::Status<std::string> start_mesh_worker(state::AppState& state, state::RuntimeSlots& slots,
                                          const MembershipDeps& deps) {
  const state::AppSettings copy = state.settings.snapshot();
  if (!deps.contribute_enabled) return tf::Unit{};

  // The keys come from the keystore gate, never from the settings copy.
  auto keys = deps.wait_for_keys(deps.worker_key_wait);
  if (!keys) return tf::err("node keys not available yet: " + state::keystore_status_json(deps.keystore_status()));
  if (!copy.node_id) return tf::err(std::string("missing node_id"));
  // A node whose consent was revoked (or never given) serves nobody's jobs.
  if (!deps.consent_allows(copy.consent)) return tf::err(std::string(kConsentRequired));
  if (auto signing = keys->signing_key(); !signing) {
    return tf::err(std::string(nightweave_core::crypto::display_text(signing.error())));
  }

  // A worker already in the slot keeps its server and port and serves again.
  if (auto taken = take_worker(slots)) {
    rearm(*taken, copy, deps);
    state.agent_port.replace(taken->port);
    put_worker(slots, std::move(taken));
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
  auto agent = run_blocking<tf::Result<StartedAgent, std::string>>(
      deps.spawn_blocking, [&deps, start = std::move(start)]() mutable { return deps.start_agent(std::move(start)); });
  if (!agent) return tf::err("agent start task failed: " + agent.error());
  if (!*agent) return tf::err(std::move(agent->error()));
  StartedAgent started = std::move(*agent).value();
  state.agent_port.replace(started.port);
  put_worker(slots, std::move(started.worker));
  return tf::Unit{};
}

void mesh_worker_start_task(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots) {
  auto started = start_mesh_worker(*state, *slots, process_membership_deps());
  if (!started) tf::diag::log("mesh worker start skipped: {}", started.error());
}

void keystore_late_arrival_worker(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots) {
  auto started = start_mesh_worker(*state, *slots, process_membership_deps());
  if (started) {
    tf::diag::line("keystore_late_arrival_worker_started");
  } else {
    tf::diag::log("keystore_late_arrival_worker_skipped reason={}", started.error());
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

void put_worker(state::RuntimeSlots& slots, std::shared_ptr<NodeWorker> worker) {
  std::lock_guard lock(slots.node_worker_mutex);
  slots.node_worker = std::move(worker);
}

std::shared_ptr<NodeWorker> take_worker(state::RuntimeSlots& slots) {
  std::lock_guard lock(slots.node_worker_mutex);
  return std::exchange(slots.node_worker, nullptr);
}

void set_worker_node_id(NodeWorker& worker, const std::string& node_id) {
  if (worker.agent) worker.agent->write_config([&](as::AgentConfig& c) { set_self_device_identity(c, node_id); });
}

void stop_node_worker(state::RuntimeSlots& slots, state::AppState& state) {
  {
    std::lock_guard lock(slots.node_worker_mutex);
    std::shared_ptr<NodeWorker> worker = std::exchange(slots.node_worker, nullptr);
    if (worker) signal_worker(*worker);
  }
  state.agent_port.replace(std::nullopt);
}

void stop_and_close_node_worker(state::RuntimeSlots& slots, state::AppState& state) {
  std::shared_ptr<NodeWorker> worker = take_worker(slots);
  if (worker) close_worker(*worker);
  state.agent_port.replace(std::nullopt);
}

}  // namespace tallowfinch::mesh
