#pragma once
// The node worker: the agent server as the application keeps track of it, in the node-worker slot
// of RuntimeSlots. With the contribute switch off its start does nothing and the slot stays empty;
// stopping it at exit then only clears the agent port.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tf/result.hpp"

namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

// Wakes the tasks waiting at the moment it is signalled; stores no permit for later waiters.
class ShutdownNotify {
 public:
  void notify_waiters();
  void wait();
  // How many tasks are waiting now.
  int waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  int waiting_ = 0;
};

// The agent's backend flag: false makes the agent refuse jobs.
struct RunningFlag {
  std::mutex mutex;
  bool running = true;
};

struct NodeWorker {
  // The serve task's handle and the agent's state join these once the agent server is built.
  std::shared_ptr<ShutdownNotify> shutdown = std::make_shared<ShutdownNotify>();
  std::shared_ptr<RunningFlag> running = std::make_shared<RunningFlag>();
};

// Builds and starts the node worker from the settings and the gate's keys. Switch off: copies the
// settings, drops the copy and succeeds at once.
tf::Status<std::string> start_mesh_worker(state::AppState& state, state::RuntimeSlots& slots);

// The setup hook's task: start_mesh_worker, logging "mesh worker start skipped: {}" on failure.
void mesh_worker_start_task(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots);

// After a successful keystore read: start_mesh_worker, logging whether the worker started.
void keystore_late_arrival_worker(std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots);

// Signals a worker to stop (shutdown waiters woken, running cleared) without taking it out.
void signal_worker(NodeWorker& worker);

// At exit and when leaving: takes the worker out of its slot and signals it, then clears the agent
// port. Never fails.
void stop_node_worker(state::RuntimeSlots& slots, state::AppState& state);

}  // namespace tallowfinch::mesh
