#pragma once
// The application side of the shared state: the agent port, the settings record and the node's
// activity snapshot, each behind its own reader-writer lock, and the settings store file beside the
// lock that turns its exchanges. One per process, created at start-up and handed down to the
// commands and flows that use it.
//
// Locks are not re-entrant. When several are held at once, take them in the order settings,
// activity, agent port (the status view does so); everything else holds at most one at a time.
// No lock is held across a network request, a child process or a timer wait: copy out under a read
// lock, write back under a short write lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "state/app_settings.hpp"
#include "state/key_value_store.hpp"
#include "state/node_activity.hpp"
#include "state/rw_locked.hpp"

namespace tallowfinch::state {

struct AppState {
  RwLocked<AppSettings> settings;
  RwLocked<NodeActivity> activity;
  RwLocked<std::optional<std::uint16_t>> agent_port;

  // Serialises every exchange between the in-memory record and the settings store file: a load
  // that replaces the record from the file, and a change that is then persisted. Taken before
  // the settings lock, held across the file access, never across a network wait.
  std::mutex store_mutex;
  // The settings store file "tallowfinch.settings.json"; exchanged with under store_mutex.
  const std::shared_ptr<KeyValueStore> store;
  // Under store_mutex: how many leaves have begun and not yet run their last turn. While one has,
  // the file already says what the leave will leave behind (not joined, start at login off) and
  // every save writes it so, while memory keeps the membership until the leave's last turn: a
  // process that ends in between comes back not joined (settings_store.hpp).
  std::uint32_t leaves_begun = 0;

  AppState(AppSettings fresh, std::shared_ptr<KeyValueStore> settings_store)
      : settings(std::move(fresh)), store(std::move(settings_store)) {}
};

// The shared state with its start values: the fresh settings record, a sleeping node with no
// counters, and no agent port; `store` is where the settings are kept (a test whose flows never
// touch the file may give none).
std::shared_ptr<AppState> app_state_new(std::shared_ptr<KeyValueStore> store);

}  // namespace tallowfinch::state
