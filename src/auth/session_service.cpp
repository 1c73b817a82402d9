/*
 * Implements the session service over the secret store, the HTTP client and an identity
 * configuration built on demand. Every refresh runs under refresh_turn_ and takes the generation
 * under store_mutex_. It then sends the stored refresh token and writes the result back only if
 * the generation has not moved in between. The refresh worker calls the same refresh on its own
 * thread, so the worker and the commands share one turn.
 */
#include "auth/session_service.hpp"

#include <sodium.h>

#include <thread>

#include "core/executor.hpp"
#include "tf/diag.hpp"
#include "tf/http.hpp"
#include "tf/platform/open_url.hpp"
#include "tf/platform/secret_service.hpp"

namespace tallowfinch::auth {
namespace {

using Kind = AuthError::Kind;

}  // namespace

AuthDeps default_auth_deps(core::Executor executor) {
  AuthDeps d;
  d.executor = std::move(executor);
  d.secrets = tf::platform::system_secret_store();
  d.open_browser = [](const std::string& url) { return tf::platform::open_url(url); };
  d.config = [] { return identity_config(); };
  d.random_bytes = [](std::span<std::uint8_t> out) {
    // sodium_init may be called on every request. A negative return means the library could not
    // start, and the process aborts before any byte is drawn.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(out.data(), out.size());
  };
  return d;
}

SessionService::SessionService(AuthDeps deps) : deps_(std::move(deps)) {}

std::optional<TarnidSession> SessionService::read_stored() {
  return read_session_with_budget(deps_.secrets, deps_.executor, deps_.read_budget);
}

std::uint64_t SessionService::generation() {
  std::lock_guard lock(store_mutex_);
  return generation_;
}

SessionResult SessionService::refresh_tarnid_session(const IdentityConfig& config) {
  // Taken before the store is read, so a refresh waiting its turn reads whatever refresh token the
  // previous one stored.
  std::lock_guard turn(refresh_turn_);
  // The generation when this refresh began; both store decisions below compare against it.
  const std::uint64_t started = generation();
  auto stored = read_stored();
  if (!stored) return tf::err(AuthError(Kind::no_stored_session));

  // The body is {"refresh_token": ...}.
  tf::json::TextWriter body;
  body.begin_object();
  body.key("refresh_token");
  body.string(stored->refresh_token);
  body.end_object();

  tf::http::Request request;
  request.method = "POST";
  request.url = config.identity_url + "/v1/auth/refresh";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.take();
  request.timeout = deps_.http_timeout;
  request.max_body_bytes = deps_.max_reply_bytes;
  auto response = tf::http::send(request);
  // When no response arrives, the HTTP client's text becomes the detail.
  if (!response) return tf::err(AuthError(Kind::request_failed, std::move(response).error().message));

  if (response->status == 401) {
    std::lock_guard lock(store_mutex_);
    // Only the session that was refreshed is dropped; a logout or a new sign-in meanwhile wins.
    if (generation_ == started) (void)delete_keychain_session(*deps_.secrets);
    return tf::err(AuthError(Kind::session_expired));
  }
  if (!response->is_success()) {
    return tf::err(AuthError(Kind::refresh_refused, tf::http::status_text(response->status)));
  }
  // A body cut off at max_reply_bytes is refused before parsing.
  if (response->body_truncated) return tf::err(AuthError(Kind::reply_unreadable));
  auto tokens = read_refreshed_tokens(response->body);
  if (!tokens) return tf::err(AuthError(Kind::reply_unreadable));

  // User, org and, unless the reply rotates it, the refresh token are kept from the stored
  // session.
  TarnidSession updated = *stored;
  updated.access_token = std::move(tokens->access_token);
  if (tokens->refresh_token) updated.refresh_token = std::move(*tokens->refresh_token);

  std::lock_guard lock(store_mutex_);
  // A logout meanwhile wins: nothing is written, and the caller sees no_stored_session.
  if (generation_ != started) return tf::err(AuthError(Kind::no_stored_session));
  TF_RETURN_IF_ERROR(write_keychain_session(*deps_.secrets, updated));
  return updated;
}

SessionResult SessionService::refresh_session() { return refresh_tarnid_session(deps_.config()); }

std::optional<TarnidSession> SessionService::get_login_state() { return read_stored(); }

tf::Status<AuthError> SessionService::logout() {
  std::lock_guard lock(store_mutex_);
  // Bumped under the same lock a refresh takes to write or delete, so a refresh in flight then
  // stores nothing.
  ++generation_;
  return delete_keychain_session(*deps_.secrets);
}

void SessionService::session_refresh_worker(const std::function<bool(std::chrono::seconds)>& sleep) {
  // Built once per worker, so later environment changes do not reach it.
  const IdentityConfig config = deps_.config();
  do {
    // Whether a session is stored, asked on this thread of the worker's own: it may wait as long as
    // the secret store takes without holding a pool's thread. A check that fails counts as none
    // stored.
    const bool stored = session_is_stored(*deps_.secrets);
    // With nothing stored the pass sends no request. The first pass runs before any sleep.
    if (stored) {
      auto r = refresh_tarnid_session(config);
      if (r) tf::diag::line("tarnid session refreshed");
      else tf::diag::log("session refresh skipped: {}", r.error().display());
    }
  } while (sleep(kRefreshInterval));
}

void run_refresh_worker_thread(std::shared_ptr<SessionService> service);

void start_session_refresh_worker(std::shared_ptr<SessionService> service) {
  static std::once_flag started;
  // Later calls, with any service, do nothing.
  std::call_once(started, [&] { run_refresh_worker_thread(std::move(service)); });
}

void run_refresh_worker_thread(std::shared_ptr<SessionService> service) {
  (void)core::start_named_thread("tf-session-refresh", [service = std::move(service)] {
    service->session_refresh_worker([](std::chrono::seconds interval) {
      std::this_thread::sleep_for(interval);
      return true;
    });
  });
}

}  // namespace tallowfinch::auth
