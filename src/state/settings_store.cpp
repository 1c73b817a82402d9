#include "state/settings_store.hpp"

#include <mutex>
#include <utility>

#include "core/app_support_dir.hpp"
#include "core/config.hpp"
#include "tf/diag.hpp"
#include "tf/record.hpp"

namespace tallowfinch::state {
tf::Status<StoreError> persist_settings(KeyValueStore& store, const AppSettings& record) {
  AppSettings copy = record;
  copy.keys.reset();
  auto value = app_settings_to_value(copy);
  tf::Status<StoreError> saved = tf::Unit{};
  if (value) {
    saved = store.set(settings_store_key, std::move(value).value());
  } else {
    saved = tf::err(StoreError(StoreError::Kind::record_unwritable, {}, std::move(value).error()));
  }
  // Answered to whoever saved, and logged: a save that a task ignores is not lost without a word.
  if (!saved) tf::diag::log("settings not saved: {}", saved.error().display());
  return saved;
}

namespace {

// The live record as the file gets it: its membership cleared while a leave has begun. Callers
// hold store_mutex.
tf::Status<StoreError> persist_live_locked(AppState& state, AppSettings record) {
  if (state.leaves_begun > 0) clear_membership(record);
  return persist_settings(*state.store, record);
}

}  // namespace

void clear_membership(AppSettings& record) {
  record.joined = false;
  record.node_id.reset();
  record.enroll_token.reset();
  record.autostart = false;
}

tf::Status<StoreError> update_and_persist(AppState& state, const std::function<void(AppSettings&)>& change) {
  std::lock_guard exchange(state.store_mutex);
  AppSettings after = state.settings.write([&](AppSettings& s) {
    change(s);
    return s;
  });
  return persist_live_locked(state, std::move(after));
}

tf::Status<StoreError> mark_leave_begun(AppState& state) {
  std::lock_guard exchange(state.store_mutex);
  ++state.leaves_begun;
  return persist_live_locked(state, state.settings.snapshot());
}

void end_leave_mark(AppState& state) {
  std::lock_guard exchange(state.store_mutex);
  if (state.leaves_begun > 0) --state.leaves_begun;
}

bool leave_begun(AppState& state) {
  std::lock_guard exchange(state.store_mutex);
  return state.leaves_begun > 0;
}

tf::Result<AppSettings, StoreError> load_settings_from_store(AppState& state, const NodeKeysSource& keys) {
  std::lock_guard exchange(state.store_mutex);
  TF_ASSIGN_OR_RETURN(std::optional<tf::json::Value> stored, state.store->get(settings_store_key));
  AppSettings record;
  if (stored) {
    auto read = app_settings_from_value(std::move(*stored));
    if (!read) return tf::err(StoreError(StoreError::Kind::record_unreadable, {}, std::move(read).error().message));
    record = std::move(read).value();
  } else {
    record = state.settings.snapshot();
  }
  if (keys) {
    if (auto held = keys()) record.keys = std::move(*held);
  }
  // Pause and instant-off live in memory only: a load never undoes them. Nor does it take the
  // membership from a file that a leave under way has already marked not joined.
  const bool leaving = state.leaves_begun > 0;
  state.settings.write([&](AppSettings& live) {
    record.policy.user_paused = live.policy.user_paused;
    record.policy.instant_off = live.policy.instant_off;
    if (leaving) {
      record.joined = live.joined;
      record.node_id = live.node_id;
      record.enroll_token = live.enroll_token;
      record.autostart = live.autostart;
    }
    live = record;
  });
  return record;
}

void load_settings_at_startup(AppState& state) {
  std::lock_guard exchange(state.store_mutex);
  KeyValueStore& store = *state.store;
  auto stored = store.get(settings_store_key);
  if (!stored) {
    store.keep_unreadable_copy();
    return;
  }
  if (!stored->has_value()) return;
  auto read = app_settings_from_value(std::move(**stored));
  if (!read) {
    store.keep_unreadable_copy();
    return;
  }
  state.settings.replace(std::move(read).value());
}

AppSettings settings_snapshot(const AppState& state) { return state.settings.snapshot(); }

tf::Status<StoreError> save_settings_impl(AppState& state, RuntimeSlots& slots, AppSettings record) {
  std::lock_guard turn(slots.membership_mutex);
  return update_and_persist(state, [&](AppSettings& live) {
    record.joined = live.joined;
    record.node_id = std::move(live.node_id);
    record.enroll_token = std::move(live.enroll_token);
    record.scheduler_url = std::move(live.scheduler_url);
    record.consent = std::move(live.consent);
    record.policy.user_paused = live.policy.user_paused;
    record.policy.instant_off = live.policy.instant_off;
    record.autostart = live.autostart;
    record.keys = std::move(live.keys);
    live = std::move(record);
  });
}

std::string settings_reply_text(AppSettings record) {
  record.keys.reset();
  return write_app_settings_json(std::move(record));
}

bool legacy_contribution_chosen() {
  // Read like any file from outside: a FIFO, a device, a link to either or to nothing, or an
  // oversized file counts as unreadable and is logged; no file at all is the usual case and says
  // nothing.
  auto parsed = core::read_outside_json_object(core::app_support_dir() / "settings.json", kLegacySettingsMaxBytes,
                                               "legacy settings file");
  if (!parsed) return false;
  auto it = parsed->find("contribution_choice");
  return it != parsed->end() && it->is_string() && it->get<std::string>() == "contribute";
}

bool stranger_jobs_allowed(const nightweave_core::consent::DonorConsent& consent, bool legacy_contribution) {
  if (consent.revoked_at) return false;
  if (nightweave_core::consent::may_accept_stranger_jobs(consent)) return true;
  return legacy_contribution;
}

}  // namespace tallowfinch::state
