/*
 * Formats and writes the stack's state files in the support folder. Each file has a text builder
 * that takes the time as a parameter and a writer that reads the clock, creates the folder and
 * writes. The port collision record is written in place, while composition_state.json and
 * sleep_wake.json are replaced through a temporary file beside them. No writer reports failure to
 * its caller: some failures are logged and others are dropped.
 */
#include "stack/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/app_support_dir.hpp"
#include "tf/atomic_file.hpp"
#include "tf/diag.hpp"
#include "tf/encoding.hpp"
#include "tf/fd_io.hpp"
#include "tf/io_error.hpp"
#include "tf/json.hpp"

namespace tallowfinch::stack {
namespace {

// Truncates to whole seconds and clamps times before 1970 to 0, so an id or updated_at never gets
// a minus sign.
std::int64_t unix_whole_seconds(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// A failure is ignored here; it surfaces only through the write that follows.
void create_dirs_quietly(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
}

}  // namespace

// An empty list gives "[]"; {8901, 9000} gives "[8901, 9000]".
std::string port_list_text(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ports[i]);
  }
  out += "]";
  return out;
}

std::string port_collision_text(const std::vector<std::uint16_t>& ports) {
  // The message goes through the JSON string writer so it is quoted and escaped, unlike the
  // numeric port list.
  std::string out = "{\"ports\":" + port_list_text(ports) + ",\"message\":";
  tf::json::append_string_literal(out, kPortCollisionMessage);
  out += "}";
  return out;
}

void write_port_collision(const std::filesystem::path& support_dir, const std::vector<std::uint16_t>& ports) {
  create_dirs_quietly(support_dir);
  // Written in place; what is not a regular file there (a FIFO, a link, a folder) is refused at once
  // and left as it is: the start goes on without the record.
  const auto target = support_dir / "port_collision.json";
  if (auto written = tf::write_whole_file(target, port_collision_text(ports)); !written) {
    tf::diag::log("port collision record {} not written: {}", tf::path_text(target), written.error().display());
  }
}

std::string composition_id(std::chrono::system_clock::time_point now) {
  return "tf-" + std::to_string(unix_whole_seconds(now));
}

std::string unix_seconds_text(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  // Times at or before the epoch give "0" without any formatting.
  if (since.count() <= 0) return "0";
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Whole seconds plus the nanosecond remainder: 12 s and 250 ms give 12.25. Exactly 12 s may
  // format as "12.0", which the trim below turns into "12".
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  double secs = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  std::string text = tf::json::format_plain_f64(secs);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

std::string composition_state_text(const CompositionState& s, std::chrono::system_clock::time_point now) {
  std::string out = "{\"schema_version\":1,\"composition_id\":";
  tf::json::append_string_literal(out, s.composition_id);
  out += ",\"state\":";
  tf::json::append_string_literal(out, s.state);
  // occurred_at is written as a bare number, while each string field goes through the JSON string
  // writer.
  out += ",\"occurred_at\":" + unix_seconds_text(now) + ",\"component\":\"shell\",\"typed_reason\":";
  tf::json::append_string_literal(out, s.typed_reason);
  out += s.retryable ? ",\"retryable\":true" : ",\"retryable\":false";
  out += ",\"build_identity\":{\"app_version\":";
  tf::json::append_string_literal(out, s.app_version);
  out += ",\"engine\":\"tf-engine\"}}";
  return out;
}

void write_composition_state(const std::filesystem::path& support_dir, const CompositionState& state) {
  std::filesystem::path run_dir = support_dir / "run";
  std::error_code ec;
  std::filesystem::create_directories(run_dir, ec);
  // Without the run folder there is nothing to replace, so the failure is logged and no write is
  // tried.
  if (ec) {
    tf::diag::log("composition run dir create failed: {}", tf::IoError::from_errno(ec.value()).display());
    return;
  }
  std::filesystem::path target = run_dir / "composition_state.json";
  // The clock is read at write time, so occurred_at is when the file was produced.
  auto written = tf::replace_file_atomically(target, composition_state_text(state, std::chrono::system_clock::now()),
                                             {.temp_path = run_dir / "composition_state.json.tmp", .mode = 0600});
  if (!written) {
    tf::diag::log("composition-state write failed: {}", written.error().display());
    return;
  }
  tf::diag::log("composition-state -> {} ({})", state.state, tf::path_text(target));
}

// The flags appear in a fixed order: scheduler up, node down and cockpit up give
// "...scheduler=true,node=false,cockpit=true".
std::string stack_not_ready_reason(bool scheduler, bool node, bool cockpit) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("stack_not_ready:scheduler=") + b(scheduler) + ",node=" + b(node) + ",cockpit=" + b(cockpit);
}

std::string sleep_wake_text(std::string_view state, std::chrono::system_clock::time_point now,
                            std::uint64_t slept_seconds) {
  std::string out = "{\"state\":\"";
  out.append(state);
  // updated_at is in whole seconds; slept_seconds is the caller's count as is.
  out += "\",\"updated_at\":" + std::to_string(unix_whole_seconds(now)) +
         ",\"slept_seconds\":" + std::to_string(slept_seconds) + "}";
  return out;
}

void write_sleep_wake_state(const std::filesystem::path& support_dir, std::string_view state,
                            std::uint64_t slept_seconds) {
  create_dirs_quietly(support_dir);
  std::filesystem::path target = support_dir / "sleep_wake.json";
  (void)tf::replace_file_atomically(target, sleep_wake_text(state, std::chrono::system_clock::now(), slept_seconds),
                                    {.temp_path = support_dir / "sleep_wake.json.tmp"});
}

}  // namespace tallowfinch::stack
