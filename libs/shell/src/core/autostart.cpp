/*
 * Makes the desktop start the app at login through a desktop-entry file named after the app, kept
 * in a configured directory or the autostart folder under the config home. enable writes an entry
 * whose Exec line quotes the executable, given or read from /proc/self/exe, followed by the launch
 * arguments; disable deletes the file and is_enabled only checks that it exists.
 */
#include "tf/shell/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tf/atomic_file.hpp"
#include "tf/platform/user_folders.hpp"

namespace tf::shell {
namespace fs = std::filesystem;

namespace {

// One argument of an Exec line: quoted, with the characters the desktop entry format reserves
// inside quotes escaped, then backslashes doubled once more for the string value itself.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // field codes start with '%'
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // Second pass doubles every backslash, including the first pass's: the argument a"b becomes
  // "a\"b" and then "a\\"b".
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Line breaks become spaces so no value can start a new key line in the entry.
std::string single_line(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

Autostart::Autostart(std::string app_name, std::vector<std::string> launch_args, AutostartOptions options)
    : app_name_(std::move(app_name)), launch_args_(std::move(launch_args)), options_(std::move(options)) {}

std::string Autostart::entry_path() const {
  std::string file = app_name_ + ".desktop";
  if (options_.directory) return (fs::path(*options_.directory) / file).string();
  return (platform::config_home() / "autostart" / file).string();
}

std::string Autostart::entry_text(const std::string& executable) const {
  std::string exec = exec_argument(executable);
  for (const auto& arg : launch_args_) {
    exec.push_back(' ');
    exec.append(exec_argument(arg));
  }
  // Name and Comment both come from the app name; Comment is that name followed directly by
  // "startup script".
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nComment={}startup script\nExec={}\n"
      "StartupNotify=false\nTerminal=false\n",
      single_line(app_name_), single_line(app_name_), single_line(exec));
}

Status<std::string> Autostart::enable() const {
  const std::string path = entry_path();
  std::string exe;
  if (options_.executable) {
    exe = *options_.executable;
  } else {
    std::error_code ec;
    // Resolves the running binary through the Linux /proc symlink.
    exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return err(fmt::format("cannot find the running executable: {}", ec.message()));
  }
  // Written whole through an atomic replace, mode 0600, creating the autostart folder if needed.
  auto written =
      replace_file_atomically(path, entry_text(exe), {.mode = 0600, .unique_temp = true, .create_parent = true});
  if (!written) return err(fmt::format("failed to write {}: {}", path, written.error().reason()));
  return Unit{};
}

Status<std::string> Autostart::disable() const {
  const std::string path = entry_path();
  std::error_code ec;
  // Removing an entry that does not exist reports no error, so disabling twice succeeds.
  fs::remove(path, ec);
  if (ec) return err(fmt::format("failed to remove {}: {}", path, ec.message()));
  return Unit{};
}

Result<bool, std::string> Autostart::is_enabled() const {
  const std::string path = entry_path();
  std::error_code ec;
  // Only existence counts; the file's contents are not checked.
  bool exists = fs::exists(path, ec);
  if (ec) return err(fmt::format("failed to look at {}: {}", path, ec.message()));
  return exists;
}

}  // namespace tf::shell
