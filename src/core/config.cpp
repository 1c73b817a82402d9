#include "core/config.hpp"

#include "tf/fd_io.hpp"
#include "tf/json.hpp"
#include "tf/text.hpp"

namespace tallowfinch::core {
namespace {

// Far beyond two URLs.
constexpr std::size_t kConfigMaxBytes = 1024 * 1024;

std::optional<std::string> config_string(const std::filesystem::path& config_path, std::string_view key) {
  auto text = tf::read_whole_file(config_path, kConfigMaxBytes);
  if (!text) return std::nullopt;
  auto parsed = tf::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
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
