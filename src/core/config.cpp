#include "core/config.hpp"

#include <cerrno>
#include <map>
#include <mutex>

#include "tf/diag.hpp"
#include "tf/fd_io.hpp"
#include "tf/json.hpp"
#include "tf/text.hpp"

namespace tallowfinch::core {
namespace {

// Far beyond two URLs.
constexpr std::size_t kConfigMaxBytes = 1024 * 1024;

// The file is read for each URL it may hold, at start-up and at each sign-in and refresh: why it is
// ignored is logged once, and again only when the reason changes or after it has been read.
class IgnoredConfigLines {
 public:
  void ignored(const std::filesystem::path& file, const std::string& why) {
    std::lock_guard lock(mutex_);
    auto& last = last_[file.string()];
    if (last == why) return;
    last = why;
    tf::diag::log("configuration file {} ignored: {}", file.string(), why);
  }
  void read(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    last_.erase(file.string());
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> last_;
};

IgnoredConfigLines& ignored_config_lines() {
  static IgnoredConfigLines lines;
  return lines;
}

// The file's JSON object: read through a link to a regular file (a dotfile manager's), the link
// kept; none when it is missing (the usual case, silent) or ignored (a line says why).
std::optional<tf::json::Value> config_object(const std::filesystem::path& config_path) {
  auto text = tf::read_whole_file(config_path, kConfigMaxBytes, tf::Links::follow);
  if (!text) {
    if (text.error().code == ENOENT) {
      ignored_config_lines().read(config_path);
    } else {
      ignored_config_lines().ignored(config_path, text.error().reason());
    }
    return std::nullopt;
  }
  auto parsed = tf::json::parse(*text);
  if (!parsed) {
    ignored_config_lines().ignored(config_path, "not JSON (" + parsed.error().message + ")");
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    ignored_config_lines().ignored(config_path, "not a JSON object");
    return std::nullopt;
  }
  ignored_config_lines().read(config_path);
  return std::move(parsed).value();
}

std::optional<std::string> config_string(const std::filesystem::path& config_path, std::string_view key) {
  auto parsed = config_object(config_path);
  if (!parsed) return std::nullopt;
  auto it = parsed->find(std::string(key));
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = tf::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string scheduler_bind_host(const EnvLookup& env) {
  if (auto value = env("TF_SCHEDULER_BIND_HOST")) {
    std::string_view trimmed = tf::trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "127.0.0.1";
}

std::string scheduler_bind_host() { return scheduler_bind_host(process_env()); }

std::string configured_url(const EnvLookup& env, std::string_view variable, const std::filesystem::path& config_path,
                           std::string_view key, std::string_view builtin) {
  if (auto value = env(variable)) {
    std::string_view trimmed = tf::trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto from_config = config_string(config_path, key)) return *from_config;
  return std::string(builtin);
}

std::string resolve_vane_url(const EnvLookup& env, const std::filesystem::path& support_dir) {
  return configured_url(env, "TF_VANE_URL", support_dir / "config.json", "vane_url", kBuiltinVaneUrl);
}

std::string resolve_vane_url() { return resolve_vane_url(process_env(), app_support_dir()); }

std::string update_manifest_url(const EnvLookup& env, const std::filesystem::path& support_dir) {
  return configured_url(env, "TARN_UPDATE_MANIFEST_URL", support_dir / "config.json", "update_manifest_url",
                        kBuiltinUpdateManifestUrl);
}

}  // namespace tallowfinch::core
