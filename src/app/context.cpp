/*
 * Builds the application's Context from the given application, state, slots and executor. It adds
 * a secret store, a session service, a keystore gate, membership dependencies built on those
 * three, and fresh join and leave gates.
 */
#include "app/context.hpp"

#include <utility>

#include "tf/platform/secret_service.hpp"

namespace tallowfinch::app {

Context make_context(std::shared_ptr<core::AppHandle> app, std::shared_ptr<state::AppState> state,
                     std::shared_ptr<state::RuntimeSlots> slots, core::Executor executor) {
  auto secrets = tf::platform::system_secret_store();
  auto sessions = std::make_shared<auth::SessionService>(auth::default_auth_deps(executor));
  auto keystore = std::make_shared<mesh::KeystoreGate>();
  // Takes the same sessions, keystore and secrets objects that go into the Context, so the
  // membership flows and the commands share them.
  auto membership =
      std::make_shared<const mesh::MembershipDeps>(mesh::default_membership_deps(sessions, keystore, secrets));
  return Context{std::move(app),
                 std::move(state),
                 std::move(slots),
                 std::move(executor),
                 std::move(secrets),
                 std::move(sessions),
                 std::move(keystore),
                 std::move(membership),
                 std::make_shared<mesh::JoinGate>(),
                 std::make_shared<mesh::LeaveGate>()};
}

}  // namespace tallowfinch::app
