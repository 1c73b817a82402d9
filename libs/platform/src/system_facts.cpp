/*
 * Reads host facts: the usable CPU count, total memory from meminfo text, the display cards under
 * a DRM folder, and the descriptor limit and open count. File reads go through read_small_file and
 * numbers through parse_unsigned. A missing file or bad number gives nullopt or skips that entry
 * instead of failing the whole call.
 */
#include "tf/platform/system_facts.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tf/fd_io.hpp"
#include "tf/text.hpp"

namespace tf::platform {
namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // Caps the read at 1 MiB (1 << 20) and follows links; any read failure becomes nullopt, dropping
  // the error detail.
  auto text = tf::read_whole_file(path, 1 << 20, tf::Links::follow);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

template <class I>
std::optional<I> parse_unsigned(std::string_view s, int base = 10) {
  s = trim_white_space(s);
  // With base 16, sysfs text such as "0x10de\n" becomes "10de" after trimming and stripping the
  // prefix.
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  I value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // Rejects empty text, overflow and trailing characters: "12 kB" fails because from_chars stops
  // at the space.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the CPUs this process may run on; hardware_concurrency is the
  // fallback when the call fails or reports zero.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return n;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_meminfo_total_bytes(std::string_view meminfo) {
  std::size_t pos = 0;
  while (pos < meminfo.size()) {
    std::size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("MemTotal:")) continue;
    line = trim_white_space(line.substr(9));
    // "MemTotal:  16318464 kB" trims to "16318464 kB"; cutting the unit leaves text that
    // parse_unsigned trims and reads as 16318464, returned as that times 1024. Any other unit
    // gives nullopt.
    if (!line.ends_with("kB")) return std::nullopt;
    auto kib = parse_unsigned<std::uint64_t>(line.substr(0, line.size() - 2));
    // The division check keeps the multiplication by 1024 from wrapping.
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> total_memory_bytes(const std::string& meminfo_path) {
  auto text = read_small_file(meminfo_path);
  if (!text) return std::nullopt;
  return parse_meminfo_total_bytes(*text);
}

std::string display_device_name(std::uint32_t vendor, std::uint32_t device) {
  std::string_view maker;
  switch (vendor) {
    case 0x10de: maker = "NVIDIA GPU"; break;
    case 0x1002: maker = "AMD Radeon GPU"; break;
    case 0x8086: maker = "Intel Graphics"; break;
    case 0x1af4: maker = "Virtio GPU"; break;
    case 0x15ad: maker = "VMware SVGA"; break;
    case 0x1234: maker = "QEMU Standard VGA"; break;
    default: maker = "Display"; break;
  }
  return fmt::format("{} [{:04x}:{:04x}]", maker, vendor, device);
}

std::vector<DisplayDevice> display_devices(const std::string& drm_dir) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::uint32_t, fs::path>> cards;
  std::error_code ec;
  for (fs::directory_iterator it(drm_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("card")) continue;
    auto number = parse_unsigned<std::uint32_t>(std::string_view(name).substr(4));
    if (!number) continue;  // "card0-HDMI-A-1" is a connector
    cards.emplace_back(*number, it->path());
  }
  // Sorting by parsed number puts card2 before card10, unlike a name order.
  std::sort(cards.begin(), cards.end());

  std::vector<DisplayDevice> out;
  for (const auto& [number, path] : cards) {
    auto vendor_text = read_small_file(path / "device" / "vendor");
    // A card without a readable, parsable vendor is skipped; a missing device id falls back to 0,
    // and VRAM stays unset unless its file exists and parses.
    if (!vendor_text) continue;
    auto vendor = parse_unsigned<std::uint32_t>(*vendor_text, 16);
    if (!vendor) continue;
    std::uint32_t device = 0;
    if (auto device_text = read_small_file(path / "device" / "device")) {
      device = parse_unsigned<std::uint32_t>(*device_text, 16).value_or(0);
    }
    DisplayDevice d;
    d.name = display_device_name(*vendor, device);
    if (auto vram = read_small_file(path / "device" / "mem_info_vram_total")) {
      d.vram_bytes = parse_unsigned<std::uint64_t>(*vram);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::size_t> descriptor_limit() {
  rlimit limit{};
  // An unlimited soft limit has no size to report, so it maps to nullopt like a failed call.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> open_descriptor_count() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  // The folder's own descriptor is among the entries.
  return count > 0 ? count - 1 : 0;
}

}  // namespace tf::platform
