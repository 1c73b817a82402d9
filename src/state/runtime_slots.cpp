#include "state/runtime_slots.hpp"

#include <utility>

#include "nightweave_core/model_manager/download.hpp"

namespace tallowfinch::state {

std::shared_ptr<RuntimeSlots> runtime_slots_new(
    std::shared_ptr<nightweave_core::agent::NodeRuntime> node_runtime,
    std::shared_ptr<nightweave_core::model_manager::download::DownloadSession> download_session) {
  auto slots = std::make_shared<RuntimeSlots>();
  slots->node_runtime = std::move(node_runtime);
  slots->download_session = std::move(download_session);
  // A separate session from the page's, created here so the page cannot cancel the launch-time
  // convergence. The node-worker slot and membership counters keep their empty and zero defaults.
  slots->convergence_session = nightweave_core::model_manager::download::DownloadSession::create();
  return slots;
}

}  // namespace tallowfinch::state
