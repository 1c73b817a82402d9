#pragma once
// "runtime.lock": the record of one started runtime.
//
// Text form (byte for byte): a JSON object with a line break before each key, two spaces of
// indentation, ": " after each key and the closing brace on a line of its own, no final line
// break:
//   {
//     "pid": 4711,
//     "port": 9000,
//     ...
//   }
// Reading is strict: all six keys required, a key given twice, a wrong type or a number out of
// range rejects the whole file; unknown keys are ignored; an array of the six values in order is
// accepted as well.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tf/io_error.hpp"
#include "tf/json.hpp"
#include "tf/result.hpp"

namespace tarn_runtime_manager {

struct RuntimeLockfile {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string binary_path;
  std::string app_version;
  std::string started_at;           // RFC 3339 UTC with milliseconds and "Z"
  std::string runtime_instance_id;  // UUID v4, hyphenated lower case

  bool operator==(const RuntimeLockfile&) const = default;

  std::string to_json() const;
  static tf::Result<RuntimeLockfile, tf::json::ReadError> from_json(std::string_view text);
  // None when the file cannot be read as text or does not parse.
  static std::optional<RuntimeLockfile> read(const std::filesystem::path& path);
  // Atomic replacement through the path with "lock" replaced by "lock.tmp" (runtime.lock.tmp).
  tf::Status<tf::IoError> write(const std::filesystem::path& path) const;
};

}  // namespace tarn_runtime_manager
