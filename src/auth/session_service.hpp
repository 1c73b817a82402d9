#pragma once
// Sign-in and the stored session: the browser sign-in, refresh, login state, logout and the
// twelve-hourly refresh worker. Start-up makes one service and hands it to the commands, the
// membership flows and the refresh worker, so they share its session lock.
//
// Refreshes are single-flight: one at a time, each re-reading the stored session once it has the
// turn, so that a rotated refresh token is never sent twice. A logout or a new sign-in during a
// refresh wins: the refresh then stores nothing, and its 401 deletes nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/callback_listener.hpp"
#include "auth/errors.hpp"
#include "auth/identity.hpp"
#include "auth/session_store.hpp"
#include "tf/result.hpp"

namespace tallowfinch::auth {

inline constexpr std::chrono::seconds kRefreshInterval{43200};

struct AuthDeps {
  SecretStorePtr secrets;
  // Runs the secret store's calls on the blocking pool (start-up gives the application's).
  core::Executor executor = core::Executor::pools();
  // Opens the URL in the system browser; the error is the system's description (a sign-in gives
  // it as browser_not_opened).
  std::function<tf::Status<std::string>(const std::string& url)> open_browser;
  std::function<IdentityConfig()> config;
  std::function<void(std::span<std::uint8_t>)> random_bytes;
  std::vector<std::uint16_t> login_ports{std::begin(kLoginPorts), std::end(kLoginPorts)};
  CallbackLimits callback;
  std::chrono::milliseconds read_budget = kSessionReadBudget;
  std::chrono::milliseconds http_timeout{std::chrono::seconds(10)};
  std::size_t max_reply_bytes = 256 * 1024;
};

// The system secret store, the given executor, the default browser, identity_config() and the
// system random source.
AuthDeps default_auth_deps(core::Executor executor);

using SessionResult = tf::Result<TarnidSession, AuthError>;

class SessionService {
 public:
  explicit SessionService(AuthDeps deps);

  // The whole browser sign-in; stores and returns the new session.
  SessionResult begin_social_login(const std::optional<std::string>& connection,
                                   const std::optional<std::string>& login_hint);

  SessionResult refresh_tarnid_session(const IdentityConfig& config);
  // refresh_tarnid_session with a freshly built configuration.
  SessionResult refresh_session();
  // The stored session, or none (also when the store does not answer within the budget).
  std::optional<TarnidSession> get_login_state();
  // Deletes the stored session; none stored is success.
  tf::Status<AuthError> logout();

  // Refreshes a stored session now and then after every interval, for as long as sleep returns
  // true (production: always).
  void session_refresh_worker(const std::function<bool(std::chrono::seconds)>& sleep);

  const AuthDeps& deps() const { return deps_; }

 private:
  std::optional<TarnidSession> read_stored();
  std::uint64_t generation();

  AuthDeps deps_;
  std::mutex refresh_turn_;       // one refresh at a time
  std::mutex store_mutex_;        // orders writes and deletes of the stored session
  std::uint64_t generation_ = 0;  // changes on every sign-in and logout
};

// Starts the refresh worker on a thread of its own ("tf-session-refresh"), sleeping twelve
// hours between passes; it ends with the process. Acts only on its first call in the process.
void start_session_refresh_worker(std::shared_ptr<SessionService> service);

}  // namespace tallowfinch::auth
