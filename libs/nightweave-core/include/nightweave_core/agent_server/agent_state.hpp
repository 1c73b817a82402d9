#pragma once
// The agent server's shared state: the node runtime, the allowlist and the agent's configuration,
// shared by the routes, the serve task and the node worker. The configuration sits under a
// reader-writer lock and the allowlist under a mutex of its own; each is held only for a copy or
// an update, never across a wait.

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "nightweave_core/agent/agent_config.hpp"
#include "nightweave_core/agent/job_heartbeat.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent/signals.hpp"
#include "nightweave_core/model_manager/allowlist.hpp"
#include "nightweave_core/trust.hpp"

namespace nightweave_core::sandbox::traits {
class JobSandbox;
}  // namespace nightweave_core::sandbox::traits

namespace nightweave_core::agent_server {

// The agent's configuration as the server's state holds it.

class AgentState {
 public:
  // `heartbeat_threads`: the most job heartbeats that may be out at once (one per job in flight).
  AgentState(std::shared_ptr<agent::NodeRuntime> runtime, std::shared_ptr<sandbox::traits::JobSandbox> sandbox,
             model_manager::allowlist::ModelManifest allowlist, agent::AgentConfig config,
             std::size_t heartbeat_threads = 8)
      : runtime_(std::move(runtime)),
        sandbox_(std::move(sandbox)),
        heartbeats_(std::make_shared<agent::HeartbeatRuntime>(heartbeat_threads)),
        allowlist_(std::move(allowlist)),
        config_(std::move(config)) {}
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  agent::NodeRuntime& runtime() const { return *runtime_; }
  // One sandbox for every job of this server.
  const std::shared_ptr<sandbox::traits::JobSandbox>& sandbox() const { return sandbox_; }
  // The event loop every job's heartbeat runs on.
  const std::shared_ptr<agent::HeartbeatRuntime>& heartbeats() const { return heartbeats_; }

  model_manager::allowlist::ModelManifest allowlist_copy() const {
    std::lock_guard lock(allowlist_mutex_);
    return allowlist_;
  }
  void replace_allowlist(model_manager::allowlist::ModelManifest manifest) {
    std::lock_guard lock(allowlist_mutex_);
    allowlist_ = std::move(manifest);
  }

  // A copy of the whole configuration: texts, bytes and key copied, flag and signal shared.
  agent::AgentConfig config_copy() const {
    std::shared_lock lock(config_mutex_);
    return config_;
  }
  // Runs f with the configuration under the read lock.
  template <class F>
  decltype(auto) read_config(F&& f) const {
    std::shared_lock lock(config_mutex_);
    return std::forward<F>(f)(static_cast<const agent::AgentConfig&>(config_));
  }
  template <class F>
  void write_config(F&& f) {
    std::unique_lock lock(config_mutex_);
    std::forward<F>(f)(config_);
  }

 private:
  std::shared_ptr<agent::NodeRuntime> runtime_;
  std::shared_ptr<sandbox::traits::JobSandbox> sandbox_;
  std::shared_ptr<agent::HeartbeatRuntime> heartbeats_;
  mutable std::mutex allowlist_mutex_;
  model_manager::allowlist::ModelManifest allowlist_;
  mutable std::shared_mutex config_mutex_;
  agent::AgentConfig config_;
};

// A new shared backend flag holding true.
std::shared_ptr<agent::BackendFlag> default_backend_ok();
// A new shared notification with no waiter and no stored permit.
std::shared_ptr<agent::Notify> default_kill_notify();

// The four identity fields of the node's own device: class "self_device", the owner, no customer,
// and the owner's self-device trust domain.
trust::NodeTrustContext self_device_trust_entry(const std::string& owner_id);

// Under the configuration's write lock: the owner becomes the id, the trust domain is derived
// again, and the node id becomes the id. Jobs already running keep their copy.
void update_agent_node_id(AgentState& state, const std::string& node_id);

}  // namespace nightweave_core::agent_server
