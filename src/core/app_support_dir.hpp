#pragma once
// The Application Support folder of the application and the environment switches.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallowfinch::core {

// The user's home directory (tf::platform::home_folder) joined with
// "Library/Application Support/tallowFinch". Computed afresh on every call; creates nothing.
std::filesystem::path app_support_dir();

// The user's home directory (tf::platform::home_folder, whose rule covers a user without one).
std::filesystem::path home_dir();

// Looks up one environment variable. Returns none when it is unset or not valid UTF-8 text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup that reads this process's environment.
EnvLookup process_env();

// A switch of the application is on only when its value is exactly "1".
bool env_switch_active(const EnvLookup& env, std::string_view name);

}  // namespace tallowfinch::core
