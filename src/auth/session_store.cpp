#include "auth/session_store.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "tf/diag.hpp"

namespace tallowfinch::auth {

std::optional<TarnidSession> read_keychain_session(tf::platform::SecretStore& store) {
  auto text = tf::platform::find_text(store, kSessionService, kSessionAccount);
  if (!text || !text.value()) return std::nullopt;
  auto session = read_tarnid_session(*text.value());
  if (!session) return std::nullopt;
  return std::move(session).value();
}

tf::Status<std::string> write_keychain_session(tf::platform::SecretStore& store, const TarnidSession& session) {
  auto r = store.set(kSessionService, kSessionAccount, serialize_tarnid_session(session));
  if (!r) return tf::err(std::move(r).error().message);
  return tf::Unit{};
}

tf::Status<std::string> delete_keychain_session(tf::platform::SecretStore& store) {
  auto r = store.remove(kSessionService, kSessionAccount);
  if (!r) return tf::err(std::move(r).error().message);
  return tf::Unit{};
}

bool session_is_stored(tf::platform::SecretStore& store) { return read_keychain_session(store).has_value(); }

namespace {

// What the waiting caller and the read task share; the task may outlive the caller.
struct PendingRead {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> failure;  // the task ended without a result
  std::optional<TarnidSession> session;

  void finish(std::optional<TarnidSession> s, std::optional<std::string> why) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      session = std::move(s);
      failure = std::move(why);
    }
    done_cv.notify_all();
  }
};

// Shared by every copy of the read task; when the last copy goes without having run (the pool
// dropped it), the read counts as cancelled.
struct DropGuard {
  explicit DropGuard(std::shared_ptr<PendingRead> p) : pending(std::move(p)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() { pending->finish(std::nullopt, "task cancelled before it ran"); }

  std::shared_ptr<PendingRead> pending;
};

void run_read(PendingRead& pending, tf::platform::SecretStore& store) {
  try {
    auto session = read_keychain_session(store);
    pending.finish(std::move(session), std::nullopt);
  } catch (const std::exception& e) {
    pending.finish(std::nullopt, std::string("task failed: ") + e.what());
  } catch (...) {
    pending.finish(std::nullopt, "task failed");
  }
}

}  // namespace

std::optional<TarnidSession> read_session_with_budget(const SecretStorePtr& store, const BlockingSpawner& spawn,
                                                      std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto pending = std::make_shared<PendingRead>();
  try {
    auto guard = std::make_shared<DropGuard>(pending);
    spawn([guard, store] { run_read(*guard->pending, *store); });
  } catch (const std::exception& e) {
    pending->finish(std::nullopt, std::string("task could not start: ") + e.what());
  }
  std::optional<std::string> failure;
  {
    std::unique_lock lock(pending->mutex);
    if (pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; })) {
      if (!pending->failure) return pending->session;
      failure = pending->failure;
    }
  }
  if (failure) tf::diag::log("login_keychain_read_task_failed reason={}", *failure);
  tf::diag::log(
      "login_keychain_read_blocked budget_ms={} reason=os_keychain_read_did_not_return "
      "likely_cause=keychain_acl_prompt_or_locked_keychain impact=boot_falls_back_to_login_screen boot_gated=false",
      budget.count());
  return std::nullopt;
}

}  // namespace tallowfinch::auth
