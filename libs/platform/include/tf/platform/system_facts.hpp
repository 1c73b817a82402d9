#pragma once
// System facts read from the kernel's own files: processors, memory, the display devices and
// this process's descriptors.
// These stand in for the host tools that report memory size and the display list; each reader of
// a file other than the process's own takes the path it reads so tests can point it at fixture
// files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf::platform {

// The number of processors this process may run on; none when the system cannot tell.
std::optional<std::uint32_t> available_cpu_count();

// The "MemTotal:" line of /proc/meminfo in bytes; none when absent or not a number of kB.
std::optional<std::uint64_t> parse_meminfo_total_bytes(std::string_view meminfo);
std::optional<std::uint64_t> total_memory_bytes(const std::string& meminfo_path = "/proc/meminfo");

// One display device (a DRM card): a name built from its vendor, and its own video memory when
// the driver reports it.
struct DisplayDevice {
  std::string name;
  std::optional<std::uint64_t> vram_bytes;
  bool operator==(const DisplayDevice&) const = default;
};

// The name for a PCI vendor and device id, for example "NVIDIA GPU [10de:2684]".
std::string display_device_name(std::uint32_t vendor, std::uint32_t device);

// The DRM cards under drm_dir ("card0", "card1", ...; connectors and render nodes skipped), in
// card-number order. Cards without a vendor id are skipped. Empty when the folder is missing.
std::vector<DisplayDevice> display_devices(const std::string& drm_dir = "/sys/class/drm");

// The most descriptors this process may hold open (its soft RLIMIT_NOFILE); none when unlimited
// or unknown.
std::optional<std::size_t> descriptor_limit();

// The descriptors this process holds open now, counted in /proc/self/fd (the count's own not
// included); none when that cannot be read.
std::optional<std::size_t> open_descriptor_count();

}  // namespace tf::platform
