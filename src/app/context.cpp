#include "app/context.hpp"

#include <utility>

namespace tallowfinch::app {

Context make_context(std::shared_ptr<core::AppHandle> app, std::shared_ptr<state::AppState> state,
                     std::shared_ptr<state::RuntimeSlots> slots, core::Executor executor) {
  auto sessions = std::make_shared<auth::SessionService>(auth::default_auth_deps(executor));
  auto keystore = std::make_shared<mesh::KeystoreGate>();
  auto membership = std::make_shared<const mesh::MembershipDeps>(mesh::default_membership_deps(sessions, keystore));
  return Context{std::move(app),
                 std::move(state),
                 std::move(slots),
                 std::move(executor),
                 tf::platform::system_secret_store(),
                 std::move(sessions),
                 std::move(keystore),
                 std::move(membership),
                 std::make_shared<mesh::JoinGate>()};
}

}  // namespace tallowfinch::app
