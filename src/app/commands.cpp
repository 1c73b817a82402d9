#include "app/commands.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/app_handle.hpp"
#include "mesh/keystore_gate.hpp"
#include "state/settings_store.hpp"
#include "tf/atomic_file.hpp"
#include "tf/fd_io.hpp"
#include "tf/io_error.hpp"

namespace tallowfinch::app {

core::Reply get_settings_cmd(const state::AppState& state) {
  return state::settings_reply_text(state::settings_snapshot(state));
}

core::ReplyOr<state::StoreError> load_persisted_cmd(state::AppState& state, const mesh::KeystoreGate& gate) {
  TF_ASSIGN_OR_RETURN(state::AppSettings loaded,
                      state::load_settings_from_store(state, [&gate] { return gate.node_keys(); }));
  return state::settings_reply_text(std::move(loaded));
}

core::ReplyOr<state::StoreError> save_settings_cmd(state::AppState& state, state::RuntimeSlots& slots,
                                                   state::AppSettings settings) {
  TF_RETURN_IF_ERROR(state::save_settings_impl(state, slots, std::move(settings)));
  return core::reply_null().value();
}

tf::Status<AppError> apply_autostart(core::AppHandle& app, bool enabled) {
  auto done = enabled ? app.autostart().enable() : app.autostart().disable();
  if (!done) return tf::err(AppError(AppError::Kind::autostart_failed, std::move(done).error()));
  return tf::Unit{};
}

tf::Status<AppError> set_autostart_impl(core::AppHandle& app, state::AppState& state, state::RuntimeSlots& slots,
                                        bool enabled) {
  // Start at login belongs to the membership (a join turns it on, a leave off, each in its turn):
  // the entry and the record change in the same turn, so no join or leave comes between them.
  std::lock_guard turn(slots.membership_mutex);
  // A leave under way has turned start at login off in its first turn, and its last turn leaves it
  // off: turned on meanwhile, the entry would outlive a process that ends before that last turn and
  // start a copy that is no longer joined. It stays off, and the command changes nothing.
  if (enabled && slots.leaving > 0) return tf::Unit{};
  TF_RETURN_IF_ERROR(apply_autostart(app, enabled));
  TF_RETURN_IF_ERROR(state::update_and_persist(state, [enabled](state::AppSettings& s) { s.autostart = enabled; }));
  return tf::Unit{};
}

core::ReplyOr<AppError> set_autostart_cmd(core::AppHandle& app, state::AppState& state, state::RuntimeSlots& slots,
                                          bool enabled) {
  TF_RETURN_IF_ERROR(set_autostart_impl(app, state, slots, enabled));
  return core::reply_null().value();
}

bool loopback_port_accepts(std::uint16_t port) {
  tf::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

core::Reply cockpit_ready_cmd() { return core::reply_bool(loopback_port_accepts(8901)); }

namespace {

const tf::AtomicWriteOptions kReportWrite{
    .mode = 0644, .keep_mode = true, .unique_temp = true, .links = tf::Links::follow};

}  // namespace

tf::Result<std::optional<std::string>, AppError> save_report_markdown_impl(
    const std::optional<std::filesystem::path>& chosen, const std::string& content) {
  if (!chosen) return std::optional<std::string>{};
  // The user's file is replaced whole, never rewritten in place: a write that fails (a full disk)
  // leaves the old file as it was. Through a link the file it leads to is replaced and the link
  // stays; a file replaced keeps its mode.
  if (auto written = tf::replace_file_atomically(*chosen, content, kReportWrite); !written) {
    return tf::err(AppError(AppError::Kind::report_not_written, written.error().display()));
  }
  return std::optional<std::string>{chosen->string()};
}

void save_report_markdown_cmd(core::AppHandle& app, const core::Executor& executor, std::string content,
                              std::string default_name, core::Respond respond) {
  app.choose_markdown_save_path(default_name, [executor, content = std::move(content), respond = std::move(respond)](
                                                  std::optional<std::filesystem::path> chosen) mutable {
    if (!chosen) {
      respond(core::reply_null());
      return;
    }
    executor.post_blocking([chosen = std::move(chosen), content = std::move(content), respond = std::move(respond)]() {
      auto saved = save_report_markdown_impl(chosen, content);
      if (!saved) {
        respond(tf::err(std::string(saved.error().display())));
        return;
      }
      respond(core::reply_string(**saved));
    });
  });
}

}  // namespace tallowfinch::app
