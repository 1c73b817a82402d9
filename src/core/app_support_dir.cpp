/*
 * Builds the application's folder path under the user's home. It also supplies an environment
 * lookup over getenv and the rule for reading an on/off switch from that lookup.
 */
#include "core/app_support_dir.hpp"

#include <cstdlib>

#include "tf/encoding.hpp"
#include "tf/platform/user_folders.hpp"

namespace tallowfinch::core {

std::filesystem::path home_dir() { return tf::platform::home_folder(); }

std::filesystem::path app_support_dir() { return home_dir() / "Library" / "Application Support" / "tallowFinch"; }

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !tf::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

bool env_switch_active(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // No trimming is done, so values such as " 1", "true" or "01" all leave the switch off.
  return value && *value == "1";
}

}  // namespace tallowfinch::core
