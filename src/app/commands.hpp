#pragma once
// The bodies of the application's own commands: the settings commands, `cockpit_ready` and
// `save_report_markdown`. Rows in commands.cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/errors.hpp"
#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "mesh/keystore_gate.hpp"
#include "state/app_settings.hpp"
#include "state/app_state.hpp"
#include "state/errors.hpp"
#include "state/runtime_slots.hpp"
#include "tf/result.hpp"

namespace tallowfinch::app {

core::Reply get_settings_cmd(const state::AppState& state);
// The keystore gate's keys go into the in-memory record; the reply leaves them out.
core::ReplyOr<state::StoreError> load_persisted_cmd(state::AppState& state, const mesh::KeystoreGate& gate);
core::ReplyOr<state::StoreError> save_settings_cmd(state::AppState& state, state::RuntimeSlots& slots,
                                                   state::AppSettings settings);
core::ReplyOr<AppError> set_autostart_cmd(core::AppHandle& app, state::AppState& state, state::RuntimeSlots& slots,
                                          bool enabled);
core::Reply cockpit_ready_cmd();
// Shows the save dialog and returns; the answer comes through respond: null when cancelled (or
// closed by a quit), else once the content is written, on the blocking pool (the page's content
// may be large and the chosen place slow), the path or the write's error.
void save_report_markdown_cmd(core::AppHandle& app, const core::Executor& executor, std::string content,
                              std::string default_name, core::Respond respond);

// Switches launch at login on or off through the start-at-login facility (autostart_failed with
// its text when it cannot).
tf::Status<AppError> apply_autostart(core::AppHandle& app, bool enabled);
// The body of `set_autostart`, in the membership's turn (RuntimeSlots::membership_mutex), as a
// join's and a leave's changes to start at login are: the facility first (a failure changes
// nothing), then the record, then the store (settings_not_saved).
tf::Status<AppError> set_autostart_impl(core::AppHandle& app, state::AppState& state, state::RuntimeSlots& slots,
                                        bool enabled);

// True when a TCP connection to 127.0.0.1:port is accepted; the connection is closed at once.
bool loopback_port_accepts(std::uint16_t port);

// Writes content to the chosen path (created, or replaced whole: written beside it and renamed over
// it, so a write that fails leaves the old file as it was and nothing beside it; through a link, the
// file it leads to, the link kept; a file replaced keeps its mode). None: cancelled.
tf::Result<std::optional<std::string>, AppError> save_report_markdown_impl(
    const std::optional<std::filesystem::path>& chosen, const std::string& content);

}  // namespace tallowfinch::app
