#pragma once
// What the application's commands, hooks and background starts work on, built once by start-up and
// handed to each of them: the application, the shared state and slots, the executor, and each
// subsystem's services. Nothing here is process-wide; a test builds its own.
//
// Every member is shared: a task keeps what it was given alive until it ends, however long the
// application around it lasts.

#include <memory>

#include "auth/session_service.hpp"
#include "core/app_handle.hpp"
#include "core/executor.hpp"
#include "mesh/join.hpp"
#include "mesh/keystore_gate.hpp"
#include "mesh/leave.hpp"
#include "mesh/membership_deps.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "tf/platform/secret_store.hpp"

namespace tallowfinch::app {

struct Context {
  std::shared_ptr<core::AppHandle> app;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<state::RuntimeSlots> slots;
  // The pools and threads every layer posts to (core/executor.hpp).
  core::Executor executor;
  // The secret store the node keys are read from and stored in.
  std::shared_ptr<tf::platform::SecretStore> secrets;
  // Sign-in, shared by its commands, the membership flows and the refresh worker.
  std::shared_ptr<auth::SessionService> sessions;
  // The one read of the node keys and its status.
  std::shared_ptr<mesh::KeystoreGate> keystore;
  // What the membership flows reach beyond the state (built on the sessions and the gate above).
  std::shared_ptr<const mesh::MembershipDeps> membership;
  // One join at a time: overlapping auto_join_mesh calls share its run.
  std::shared_ptr<mesh::JoinGate> joins;
  // One leave at a time: a leave_mesh_cmd while one drains is answered when it ends.
  std::shared_ptr<mesh::LeaveGate> leaves;
};

// The real services on the given application, state, slots and executor: the system secret
// store, a session service on default_auth_deps, a fresh keystore gate, default_membership_deps
// on those three, a join gate and a leave gate. Makes no thread and writes no store; it reads the
// legacy settings.json once (default_membership_deps, with contributing switched on).
Context make_context(std::shared_ptr<core::AppHandle> app, std::shared_ptr<state::AppState> state,
                     std::shared_ptr<state::RuntimeSlots> slots, core::Executor executor);

}  // namespace tallowfinch::app
