#include "mesh/node_worker.hpp"

#include "mesh/contribute_switch.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "tf/diag.hpp"

namespace tallowfinch::mesh {

void ShutdownNotify::notify_waiters() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

void ShutdownNotify::wait() {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = generation_;
  ++waiting_;
  cv_.wait(lock, [&] { return generation_ != seen; });
  --waiting_;
}

int ShutdownNotify::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

tf::Status<std::string> start_mesh_worker(state::AppState& state, [[maybe_unused]] state::RuntimeSlots& slots) {
  // A copy of the settings, taken under the read lock and dropped: with contributing switched off
  // nothing starts (no worker, no server, no port).
  [[maybe_unused]] state::AppSettings settings = state.settings.snapshot();
  static_assert(!tallowfinch::mesh::NIGHTWEAVE_CONTRIBUTE_ENABLED, "the node worker's agent server is not built yet");
  return tf::Unit{};
}

void mesh_worker_start_task(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots) {
  auto started = start_mesh_worker(*state, *slots);
  if (!started) tf::diag::log("mesh worker start skipped: {}", started.error());
}

void keystore_late_arrival_worker(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots) {
  auto started = start_mesh_worker(*state, *slots);
  if (started) {
    tf::diag::line("keystore_late_arrival_worker_started");
  } else {
    tf::diag::log("keystore_late_arrival_worker_skipped reason={}", started.error());
  }
}

void signal_worker(NodeWorker& worker) {
  worker.shutdown->notify_waiters();
  std::lock_guard lock(worker.running->mutex);
  worker.running->running = false;
}

void stop_node_worker(state::RuntimeSlots& slots, state::AppState& state) {
  {
    std::lock_guard lock(slots.node_worker_mutex);
    std::shared_ptr<NodeWorker> worker = std::move(slots.node_worker);
    slots.node_worker.reset();
    if (worker) signal_worker(*worker);
  }
  state.agent_port.replace(std::nullopt);
}

}  // namespace tallowfinch::mesh
