#pragma once
// The settings record between memory and the settings store: the store key "settings", the loads
// and saves, and the bodies of the settings commands.
//
// Every exchange with the store file runs under AppState::store_mutex, so a load that replaces the
// in-memory record from the file can never undo a change that is being saved, and every save
// writes the record as it stands after its own change.
//
// The node's private keys never leave memory: the file never holds `keys`, and the replies to the
// page are written without them (settings_reply_text).

#include <functional>
#include <optional>
#include <string>

#include "nightweave_core/consent.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "state/app_state.hpp"
#include "state/errors.hpp"
#include "state/key_value_store.hpp"
#include "state/runtime_slots.hpp"
#include "tf/result.hpp"

namespace tallowfinch::state {

inline constexpr std::string_view settings_store_key = "settings";

// Where load_settings_from_store gets the node keys: the keystore gate's copy, none while it has none.
using NodeKeysSource = std::function<std::optional<nightweave_core::crypto::NodeKeys>()>;

// Writes a copy of the record without `keys` under "settings". Callers hold store_mutex. A save that
// fails is returned and logged ("settings not saved: " and why).
tf::Status<StoreError> persist_settings(KeyValueStore& store, const AppSettings& record);

// What a leave leaves behind: not joined, no node id, no enrollment token, start at login off.
void clear_membership(AppSettings& record);

// Changes the in-memory record with change(AppSettings&) under the settings write lock, then
// persists the record as it stands, all under store_mutex. While a leave has begun and not yet
// run its last turn (AppState::leaves_begun), the record is saved with its membership cleared. The in-memory change
// stays when the save fails: a revoke, a decline or a leave whose write fails is still obeyed for as long as the
// application runs (were memory put back as the file has it, the next join would serve again).
// This is how every command and task that persists the settings writes them.
tf::Status<StoreError> update_and_persist(AppState& state, const std::function<void(AppSettings&)>& change);

// A leave's durable mark, made in its first turn: from here until end_leave_mark the file says
// not joined with start at login off (the live record is saved so at once, and so is every later
// save), while memory keeps the membership until the leave's last turn. A process that ends before
// that turn, however it ends, comes back not joined: the next launch serves under no membership
// whose leave began, and the file keeps its form. The error is the save's; the mark holds even
// then, so that any later save writes it.
tf::Status<StoreError> mark_leave_begun(AppState& state);
// The leave's last turn has run (or it ended without one): saves write the record as it stands.
void end_leave_mark(AppState& state);
// Whether a leave has begun and not yet run its last turn.
bool leave_begun(AppState& state);

// The body of `load_persisted`: reads the stored record (a missing key gives the in-memory one),
// puts the keystore gate's keys into it, keeps the in-memory pause and instant-off (memory holds
// the switches in force; a load never undoes them), replaces the in-memory record and returns it.
// While a leave has begun the in-memory membership stays too (the file already says not joined).
// On any failure it returns the error and changes nothing.
tf::Result<AppSettings, StoreError> load_settings_from_store(AppState& state, const NodeKeysSource& keys);

// The start-up load of the setup hook: a readable stored record replaces the in-memory one; a
// missing store or key leaves it; an unreadable one leaves it too, after the store file has been set
// aside (a file that does not read) or a copy of it kept beside it (a record that does not read),
// each with a line naming the file and why.
void load_settings_at_startup(AppState& state);

// The body of `get_settings`: a copy of the in-memory record.
AppSettings settings_snapshot(const AppState& state);

// The body of `save_settings`: the page's record replaces the in-memory one except for the fields
// that their own commands and flows own, which keep their live values whatever the page sent:
// the membership (joined, node_id, enroll_token, scheduler_url), the consent (revoked_at
// included), the pause and instant-off flags of the policy, autostart, and the node keys. It takes
// the membership's turn (RuntimeSlots::membership_mutex), so the file is written by one of the
// membership's writers at a time and always holds a whole record.
tf::Status<StoreError> save_settings_impl(AppState& state, RuntimeSlots& slots, AppSettings record);

// A settings reply to the page: the record's text form without `keys`.
std::string settings_reply_text(AppSettings record);

// The membership flows' consent check: never after a revocation; an active consent, else the
// legacy "settings.json" choice, read beforehand (legacy_contribution_chosen). No file is read, so
// it may be asked under a lock (the flows ask it on the live record under the membership mutex).
bool stranger_jobs_allowed(const nightweave_core::consent::DonorConsent& consent, bool legacy_contribution);
// Whether the legacy "settings.json" in the Application Support folder holds
// "contribution_choice": "contribute". Read through the bounded reader, through a link to a regular
// file; a file that is missing, unreadable, not a regular file (or a link to none), larger than
// kLegacySettingsMaxBytes or not such an object: false, with a line naming it and why unless it is
// missing. Nothing writes that file.
bool legacy_contribution_chosen();
inline constexpr std::size_t kLegacySettingsMaxBytes = 1024 * 1024;

}  // namespace tallowfinch::state
