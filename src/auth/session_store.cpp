/*
 * Keeps the signed-in session as one text item in the platform secret store, under a fixed service
 * and account. Reads parse that text, writes store its serialized form, and deletes remove it.
 * Write and delete share one helper that turns a store error into secret_store_failed with the
 * store's message and drops any success value. The budgeted read runs the plain read on the
 * executor; when the wait ends without a result, it logs why and answers absent.
 */
#include "auth/session_store.hpp"

#include "tf/diag.hpp"

namespace tallowfinch::auth {
namespace {

// The store's answer to a write or a delete, whatever it carries on success.
template <class T>
tf::Status<AuthError> store_answer(tf::Result<T, tf::platform::SecretError> r) {
  if (!r) return tf::err(AuthError(AuthError::Kind::secret_store_failed, std::move(r).error().message));
  return tf::Unit{};
}

}  // namespace

std::optional<TarnidSession> read_keychain_session(tf::platform::SecretStore& store) {
  auto text = tf::platform::find_text(store, kSessionService, kSessionAccount);
  // A failed lookup and a lookup that finds no item (an empty inner value) both give absent, the
  // same as an unparsable item.
  if (!text || !text.value()) return std::nullopt;
  auto session = read_tarnid_session(*text.value());
  if (!session) return std::nullopt;
  return std::move(session).value();
}

tf::Status<AuthError> write_keychain_session(tf::platform::SecretStore& store, const TarnidSession& session) {
  return store_answer(store.set(kSessionService, kSessionAccount, serialize_tarnid_session(session)));
}

tf::Status<AuthError> delete_keychain_session(tf::platform::SecretStore& store) {
  return store_answer(store.remove(kSessionService, kSessionAccount));
}

bool session_is_stored(tf::platform::SecretStore& store) { return read_keychain_session(store).has_value(); }

std::optional<TarnidSession> read_session_with_budget(const SecretStorePtr& store, const core::Executor& executor,
                                                      std::chrono::milliseconds budget) {
  auto read =
      executor.run_and_wait<std::optional<TarnidSession>>([store] { return read_keychain_session(*store); }, budget);
  if (read) return std::move(read).value();
  using Kind = core::RunFailure::Kind;
  // A timeout adds no line of its own; any other task failure first logs its reason, so a timeout
  // leaves one log line and a failure leaves two.
  if (read.error().kind != Kind::timed_out) {
    tf::diag::log("login_keychain_read_task_failed reason={}", read.error().text());
  }
  tf::diag::log(
      "login_keychain_read_blocked budget_ms={} reason=os_keychain_read_did_not_return "
      "likely_cause=keychain_acl_prompt_or_locked_keychain impact=boot_falls_back_to_login_screen boot_gated=false",
      budget.count());
  return std::nullopt;
}

}  // namespace tallowfinch::auth
