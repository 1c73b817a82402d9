#include "core/app_support_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tf/encoding.hpp"

namespace tallowfinch::core {
std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return ".";
}

namespace {

// Length of the white-space character that begins `s`, or 0.
std::size_t leading_ws(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xc2 && s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && s.size() >= 3 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && s.size() >= 3) {
    if (at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
      return 3;                                                   // U+2000..200A, 2028, 2029, 202F
    if (at(1) == 0x81 && at(2) == 0x9f) return 3;                 // U+205F
  }
  if (c == 0xe3 && s.size() >= 3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_ws(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (leading_ws(tail) == len) return len;
  }
  return 0;
}

}  // namespace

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
  return value && *value == "1";
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_ws(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_ws(text)) text.remove_suffix(n);
  return text;
}

std::string path_text(const std::filesystem::path& path) { return tf::utf8_lossy(path.native()); }

}  // namespace tallowfinch::core
