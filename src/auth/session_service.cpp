#include "auth/session_service.hpp"

#include <sodium.h>

#include <condition_variable>
#include <exception>
#include <thread>

#include "core/worker_pool.hpp"
#include "tf/diag.hpp"
#include "tf/http.hpp"
#include "tf/platform/open_url.hpp"
#include "tf/platform/thread_name.hpp"

namespace tallowfinch::auth {

AuthDeps default_auth_deps() {
  AuthDeps d;
  d.secrets = tf::platform::system_secret_store();
  d.spawn_blocking = [](std::function<void()> fn) { core::spawn_blocking(std::move(fn)); };
  d.open_browser = [](const std::string& url) { return tf::platform::open_url(url); };
  d.config = [] { return identity_config(); };
  d.random_bytes = [](std::span<std::uint8_t> out) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(out.data(), out.size());
  };
  return d;
}

SessionService::SessionService(AuthDeps deps) : deps_(std::move(deps)) {}

std::optional<TarnidSession> SessionService::read_stored() {
  return read_session_with_budget(deps_.secrets, deps_.spawn_blocking, deps_.read_budget);
}

std::uint64_t SessionService::generation() {
  std::lock_guard lock(store_mutex_);
  return generation_;
}

SessionResult SessionService::refresh_tarnid_session(const IdentityConfig& config) {
  std::lock_guard turn(refresh_turn_);
  const std::uint64_t started = generation();
  auto stored = read_stored();
  if (!stored) return tf::err(std::string(kNoStoredSession));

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
  if (!response) return tf::err(std::move(response).error().message);

  if (response->status == 401) {
    std::lock_guard lock(store_mutex_);
    // Only the session that was refreshed is dropped; a logout or a new sign-in meanwhile wins.
    if (generation_ == started) (void)delete_keychain_session(*deps_.secrets);
    return tf::err(std::string(kSessionExpired));
  }
  if (!response->is_success()) {
    return tf::err("session refresh failed: HTTP " + tf::http::status_text(response->status));
  }
  if (response->body_truncated) return tf::err(tf::http::decode_error().message);
  auto tokens = read_refreshed_tokens(response->body);
  if (!tokens) return tf::err(tf::http::decode_error().message);

  TarnidSession updated = *stored;
  updated.access_token = std::move(tokens->access_token);
  if (tokens->refresh_token) updated.refresh_token = std::move(*tokens->refresh_token);

  std::lock_guard lock(store_mutex_);
  if (generation_ != started) return tf::err(std::string(kNoStoredSession));
  if (auto w = write_keychain_session(*deps_.secrets, updated); !w) return tf::err(std::move(w).error());
  return updated;
}

SessionResult SessionService::refresh_session() { return refresh_tarnid_session(deps_.config()); }

std::optional<TarnidSession> SessionService::get_login_state() { return read_stored(); }

tf::Status<std::string> SessionService::logout() {
  std::lock_guard lock(store_mutex_);
  ++generation_;
  return delete_keychain_session(*deps_.secrets);
}

void SessionService::session_refresh_worker(const std::function<bool(std::chrono::seconds)>& sleep) {
  const IdentityConfig config = deps_.config();
  do {
    // Whether a session is stored, asked on the blocking pool and waited for without a bound.
    struct Check {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      bool stored = false;
    };
    auto check = std::make_shared<Check>();
    auto finish = [check](bool stored) {
      std::lock_guard lock(check->mutex);
      if (check->done) return;
      check->done = true;
      check->stored = stored;
      check->cv.notify_all();
    };
    // When the pool drops the task unrun, the last copy of this guard ends the wait.
    auto dropped = std::shared_ptr<void>(nullptr, [finish](void*) { finish(false); });
    try {
      deps_.spawn_blocking([finish, dropped, secrets = deps_.secrets] {
        bool stored = false;
        try {
          stored = session_is_stored(*secrets);
        } catch (...) {
        }
        finish(stored);
      });
    } catch (...) {
    }
    dropped.reset();
    bool stored = false;
    {
      std::unique_lock lock(check->mutex);
      check->cv.wait(lock, [&] { return check->done; });
      stored = check->stored;
    }
    if (stored) {
      auto r = refresh_tarnid_session(config);
      if (r) tf::diag::line("tarnid session refreshed");
      else tf::diag::log("session refresh skipped: {}", r.error());
    }
  } while (sleep(kRefreshInterval));
}

void run_refresh_worker_thread(std::shared_ptr<SessionService> service);

std::shared_ptr<SessionService> process_session_service() {
  static const std::shared_ptr<SessionService> service = std::make_shared<SessionService>(default_auth_deps());
  return service;
}

void start_session_refresh_worker(std::shared_ptr<SessionService> service) {
  static std::once_flag started;
  std::call_once(started, [&] { run_refresh_worker_thread(std::move(service)); });
}

void run_refresh_worker_thread(std::shared_ptr<SessionService> service) {
  std::thread([service = std::move(service)] {
    tf::platform::set_current_thread_name("tf-session-refresh");
    service->session_refresh_worker([](std::chrono::seconds interval) {
      std::this_thread::sleep_for(interval);
      return true;
    });
  }).detach();
}

}  // namespace tallowfinch::auth
