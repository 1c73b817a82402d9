#pragma once
// The runtime side of the shared state: the node runtime, the onboarding page's model download
// session and the node worker, if one runs. One per process, created at start-up and handed, in the
// application's context, to the commands and flows that use it.
//
// The three types belong to their own modules; this header only needs their names, so the slots
// hold them by shared reference. Whoever moves one of these types changes its declaration here.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace nightweave_core::agent {
class NodeRuntime;
}
namespace nightweave_core::model_manager::download {
class DownloadSession;
}
namespace tallowfinch::state {

struct NodeWorker;  // state/node_worker.hpp

struct RuntimeSlots {
  // The node's shared runtime record; the model download task hands it the model list while a
  // node worker runs.
  std::shared_ptr<nightweave_core::agent::NodeRuntime> node_runtime;
  // The page's download session.
  std::shared_ptr<nightweave_core::model_manager::download::DownloadSession> download_session;
  // The launch-time convergence's session: the page neither sees nor cancels it; the exit does.
  std::shared_ptr<nightweave_core::model_manager::download::DownloadSession> convergence_session;

  // The optional node worker. Take node_worker_mutex alone: never together with an AppState lock.
  std::mutex node_worker_mutex;
  std::shared_ptr<NodeWorker> node_worker;  // empty: no worker

  // Membership changes take turns here: the node worker's start and re-arm, the join from its
  // agent's start to the slot, leave, revoke, decline and grant, and the page's save of the
  // settings. Held for checks on the live record, the settings write and the slot swap; never
  // across a network call, a key wait or a server's drain. Taken before any AppState lock and
  // before node_worker_mutex.
  std::mutex membership_mutex;
  // Under membership_mutex: how many leaves, and how many revokes and declines, have begun. A flow
  // that read other counts when it began gives up instead of putting a serving worker in place.
  std::uint64_t leaves = 0;
  std::uint64_t revokes = 0;
  // Under membership_mutex: how many leaves are between their first turn and their last. While one
  // is, the membership is the leave's: no start, re-arm or join places a worker or writes it.
  std::uint32_t leaving = 0;
  // Under membership_mutex: agents that a join or a start has started and not yet put in the
  // slot. A stop signals them as it signals the slot's worker.
  std::vector<std::shared_ptr<NodeWorker>> pending_workers;
};

// Assembles the slots from a node runtime and a download session, with a fresh convergence session
// and an empty node-worker slot.
std::shared_ptr<RuntimeSlots> runtime_slots_new(
    std::shared_ptr<nightweave_core::agent::NodeRuntime> node_runtime,
    std::shared_ptr<nightweave_core::model_manager::download::DownloadSession> download_session);

}  // namespace tallowfinch::state
