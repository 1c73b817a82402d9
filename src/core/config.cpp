/*
 * Resolves service URLs and the scheduler's bind host from environment variables. When a variable
 * is unset or blank, it falls back to a key in an optional JSON configuration file and then to a
 * built-in default. configured_urls walks its sources in order and reads the file at most once,
 * and only when some variable does not decide. read_outside_json_object logs and ignores a file
 * that cannot be read, is not JSON or is not an object, and stays silent when the file does not
 * exist.
 */
#include "core/config.hpp"

#include <cerrno>
#include <optional>
#include <vector>

#include "tf/diag.hpp"
#include "tf/fd_io.hpp"
#include "tf/json.hpp"
#include "tf/text.hpp"

namespace tallowfinch::core {
namespace {

// Far beyond two URLs.
constexpr std::size_t kConfigMaxBytes = 1024 * 1024;

// A key counts only when it is a string that is not blank after trimming; otherwise the caller
// uses the built-in value.
std::optional<std::string> config_string(const std::optional<tf::json::Value>& parsed, std::string_view key) {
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
  // An unset or whitespace-only variable gives this loopback address.
  return "127.0.0.1";
}

std::string scheduler_bind_host() { return scheduler_bind_host(process_env()); }

std::optional<tf::json::Value> read_outside_json_object(const std::filesystem::path& file, std::size_t max_bytes,
                                                        std::string_view what) {
  auto ignored = [&](const std::string& why) { tf::diag::log("{} {} ignored: {}", what, file.string(), why); };
  auto text = tf::read_whole_file(file, max_bytes, tf::Links::follow);
  if (!text) {
    // A missing file is the ordinary case and is not logged; every other read error is.
    if (text.error().code != ENOENT) ignored(text.error().reason());
    return std::nullopt;
  }
  auto parsed = tf::json::parse(*text);
  if (!parsed) {
    ignored("not JSON (" + parsed.error().message + ")");
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    ignored("not a JSON object");
    return std::nullopt;
  }
  return std::move(parsed).value();
}

std::vector<std::string> configured_urls(const EnvLookup& env, const std::filesystem::path& config_path,
                                         const std::vector<UrlSource>& sources) {
  std::vector<std::string> urls;
  // The outer optional records whether the file has been read yet, and the inner one holds the
  // result. So a missing or ignored file is read and logged once, not once per URL.
  std::optional<std::optional<tf::json::Value>> file;  // read at the first URL that needs it
  for (const auto& source : sources) {
    if (auto value = env(source.variable)) {
      std::string_view trimmed = tf::trim_white_space(*value);
      if (!trimmed.empty()) {
        urls.emplace_back(trimmed);
        continue;
      }
    }
    if (!file) file.emplace(read_outside_json_object(config_path, kConfigMaxBytes, "configuration file"));
    urls.push_back(config_string(*file, source.key).value_or(std::string(source.builtin)));
  }
  return urls;
}

std::string configured_url(const EnvLookup& env, std::string_view variable, const std::filesystem::path& config_path,
                           std::string_view key, std::string_view builtin) {
  // One source in gives exactly one URL out, so front() always has an element.
  return configured_urls(env, config_path, {{variable, key, builtin}}).front();
}

std::string resolve_vane_url(const EnvLookup& env, const std::filesystem::path& support_dir) {
  return configured_url(env, "TF_VANE_URL", support_dir / "config.json", "vane_url", kBuiltinVaneUrl);
}

std::string resolve_vane_url() { return resolve_vane_url(process_env(), app_support_dir()); }

std::string update_manifest_url(const EnvLookup& env, const std::filesystem::path& support_dir) {
  return configured_url(env, "TARN_UPDATE_MANIFEST_URL", support_dir / "config.json", "update_manifest_url",
                        kBuiltinUpdateManifestUrl);
}

MemberUrls member_urls(const EnvLookup& env, const std::filesystem::path& support_dir) {
  auto urls = configured_urls(env, support_dir / "config.json",
                              {{"TF_VANE_URL", "vane_url", kBuiltinVaneUrl},
                               {"TARN_UPDATE_MANIFEST_URL", "update_manifest_url", kBuiltinUpdateManifestUrl}});
  // urls keeps the order of the sources, so index 0 is the vane URL and index 1 the update
  // manifest URL.
  return {std::move(urls[0]), std::move(urls[1])};
}

}  // namespace tallowfinch::core
