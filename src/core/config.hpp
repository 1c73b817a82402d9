#pragma once
// Values handed to the stack members: the scheduler's bind host, the control-plane URL and the
// update-manifest URL. Each comes from the environment, then "config.json" in the Application
// Support folder, then a built-in value.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_support_dir.hpp"
#include "tf/json.hpp"

namespace tallowfinch::core {

inline constexpr std::string_view kBuiltinVaneUrl = "https://vane.olvendra.com";
inline constexpr std::string_view kBuiltinUpdateManifestUrl =
    "https://downloads.olvendra.com/tallowFinch/darwin-aarch64/public/latest.json";

// `TF_SCHEDULER_BIND_HOST` trimmed when it is set and not blank, else "127.0.0.1".
std::string scheduler_bind_host(const EnvLookup& env);
std::string scheduler_bind_host();

// A JSON object file that the user or another program may have written (config.json, the legacy
// settings.json), read through the bounded reader and through a link to a regular file (a dotfile
// manager's), the link kept. None when it is missing (the usual case, silent) or is ignored: it
// cannot be read (a FIFO, a device, a link to either or to nothing, larger than `max_bytes`), is not
// JSON or not an object; an ignored file gets the line "<what> <file> ignored: <why>" at each read.
std::optional<tf::json::Value> read_outside_json_object(const std::filesystem::path& file, std::size_t max_bytes,
                                                        std::string_view what);

// Where one URL comes from: the variable, else the key of config.json, else the built-in value.
struct UrlSource {
  std::string_view variable;
  std::string_view key;
  std::string_view builtin;
};

// The three-step lookup of each source, in order: the variable trimmed when not blank; else the
// string under `key` in `config_path` (a JSON object) trimmed when not blank; else `builtin`. Never
// fails. The file is read at most once per call, and only when a variable leaves a URL to it. It
// may be a link to a regular file (a dotfile manager's); one that cannot be read (a FIFO, a device,
// a link to either or to nothing, too large), is not JSON or not an object is ignored with one line
// in the log naming it and why; a missing file is silent.
std::vector<std::string> configured_urls(const EnvLookup& env, const std::filesystem::path& config_path,
                                         const std::vector<UrlSource>& sources);
std::string configured_url(const EnvLookup& env, std::string_view variable, const std::filesystem::path& config_path,
                           std::string_view key, std::string_view builtin);

// The control-plane base URL: `TF_VANE_URL`, "vane_url", built-in. Used unchanged (a trailing
// slash stays).
std::string resolve_vane_url(const EnvLookup& env, const std::filesystem::path& support_dir);
std::string resolve_vane_url();

// The update-manifest URL handed to the engine: `TARN_UPDATE_MANIFEST_URL`,
// "update_manifest_url", built-in.
std::string update_manifest_url(const EnvLookup& env, const std::filesystem::path& support_dir);

// Both URLs handed to the members, from one read of config.json.
struct MemberUrls {
  std::string vane_url;
  std::string update_manifest_url;
};
MemberUrls member_urls(const EnvLookup& env, const std::filesystem::path& support_dir);

}  // namespace tallowfinch::core
