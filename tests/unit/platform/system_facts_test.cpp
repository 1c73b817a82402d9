// System facts from fixture files, and this process's descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tf/platform/system_facts.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/unique_fd.hpp"

namespace tf::platform {
namespace {

namespace fs = std::filesystem;

// The MemTotal line is found anywhere in the text and must use the kB unit; its value is
// multiplied by 1024, so 16 kB gives 16384. Another unit, a non-number, an overflowing value,
// empty text and an unreadable file all give nullopt.
TEST(Meminfo, ReadsMemTotal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       24682196 kB\nMemFree: 1 kB\n", 24682196ull * 1024},
      {"MemFree: 1 kB\nMemTotal: 16 kB", 16384},
      {"MemTotal: 16 MB\n", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal: 99999999999999999999 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meminfo_total_bytes(c.text), c.bytes) << c.text;
  EXPECT_FALSE(total_memory_bytes("/nonexistent/meminfo").has_value());
}

// Builds a fake DRM class folder in a temporary directory, where each entry has a device folder
// holding vendor, device and, optionally, mem_info_vram_total files.
class DrmFixture : public ::testing::Test {
 protected:
  void card(const std::string& name, const char* vendor, const char* device, const char* vram = nullptr) {
    fs::create_directories(dir_ / name / "device");
    if (vendor) std::ofstream(dir_ / name / "device" / "vendor") << vendor;
    if (device) std::ofstream(dir_ / name / "device" / "device") << device;
    if (vram) std::ofstream(dir_ / name / "device" / "mem_info_vram_total") << vram;
  }
  tf::testing::TempDir tmp_{"drm-fixture"};
  fs::path dir_ = tmp_.path();
};

// Only "card" followed by digits counts, and entries sort by number, so card10 comes after card2.
// Connectors, render nodes, the version folder, a card without a vendor and an unparsable vendor
// are skipped. Each name is the vendor's name plus "[vendor:device]" in hex without 0x, and the
// VRAM size is present only when its file exists.
TEST_F(DrmFixture, ListsCardsInNumberOrderWithVendorNames) {
  card("card10", "0x8086\n", "0x9a49\n");
  card("card1", "0x1002\n", "0x73bf\n", "17163091968\n");
  card("card2", "0x10de\n", "0x2684\n");
  card("card1-HDMI-A-1", "0x1002\n", "0x73bf\n");  // a connector
  card("renderD128", "0x1002\n", "0x73bf\n");
  card("card3", nullptr, nullptr);  // no vendor: a framebuffer without a device
  card("card4", "garbage", "0x1");
  fs::create_directories(dir_ / "version");
  const std::vector<DisplayDevice> expected = {
      {"AMD Radeon GPU [1002:73bf]", 17163091968ull},
      {"NVIDIA GPU [10de:2684]", std::nullopt},
      {"Intel Graphics [8086:9a49]", std::nullopt},
  };
  EXPECT_EQ(display_devices(dir_.string()), expected);
  // A folder that does not exist yields an empty list.
  EXPECT_TRUE(display_devices((dir_ / "missing").string()).empty());
}

// The open descriptors, each number under the limit asked whether it is one: a count that opens
// none of its own.
std::size_t descriptors_open_by_probe() {
  rlimit limit{};
  // If the limit cannot be read, the probe reports 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  std::size_t open = 0;
  // The limit is capped at 2^20 (1048576), so an unlimited or huge soft limit still ends the loop.
  for (rlim_t fd = 0; fd < std::min<rlim_t>(limit.rlim_cur, 1 << 20); ++fd) {
    // F_GETFD succeeds only on an open descriptor and opens nothing itself.
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
  }
  return open;
}

TEST(Descriptors, CountsThoseThisProcessHolds) {
  EXPECT_EQ(open_descriptor_count(), descriptors_open_by_probe());
  // Opening one more descriptor and comparing again checks that the count follows a change rather
  // than matching one fixed number.
  const tf::UniqueFd one(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(one);
  EXPECT_EQ(open_descriptor_count(), descriptors_open_by_probe());
}

}  // namespace
}  // namespace tf::platform
