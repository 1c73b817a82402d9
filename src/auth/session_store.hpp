#pragma once
// The session's item in the secret store (service "com.olvendra.tallowfinch", account
// "tarnid-session"; its secret is the session's compact JSON text) and the budgeted read.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/errors.hpp"
#include "auth/identity.hpp"
#include "core/executor.hpp"
#include "tf/platform/secret_store.hpp"
#include "tf/result.hpp"

namespace tallowfinch::auth {

inline constexpr std::string_view kSessionService = "com.olvendra.tallowfinch";
inline constexpr std::string_view kSessionAccount = "tarnid-session";
inline constexpr std::chrono::milliseconds kSessionReadBudget{5000};

using SecretStorePtr = std::shared_ptr<tf::platform::SecretStore>;

// Blocking. Absent when there is no item, it cannot be read, is not UTF-8 or is not a session;
// nothing is reported or logged, and an item that does not parse stays.
std::optional<TarnidSession> read_keychain_session(tf::platform::SecretStore& store);
// Blocking. Creates the item or replaces its secret; a failure is secret_store_failed with the
// store's description.
tf::Status<AuthError> write_keychain_session(tf::platform::SecretStore& store, const TarnidSession& session);
// Blocking. A missing item counts as success.
tf::Status<AuthError> delete_keychain_session(tf::platform::SecretStore& store);
// Blocking. True exactly when read_keychain_session gives a session.
bool session_is_stored(tf::platform::SecretStore& store);

// read_keychain_session on the executor's waits pool, waited for at most `budget` (so it answers
// whatever holds the blocking pool's threads). When the budget
// passes first, logs "login_keychain_read_blocked ..." and gives absent; the read itself goes on
// and its result is dropped. A read task that fails or is dropped logs
// "login_keychain_read_task_failed reason=..." first.
std::optional<TarnidSession> read_session_with_budget(const SecretStorePtr& store, const core::Executor& executor,
                                                      std::chrono::milliseconds budget = kSessionReadBudget);

}  // namespace tallowfinch::auth
