// System facts from fixture files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tf/platform/system_facts.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tf::platform {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_TRUE(display_devices((dir_ / "missing").string()).empty());
}

}  // namespace
}  // namespace tf::platform
