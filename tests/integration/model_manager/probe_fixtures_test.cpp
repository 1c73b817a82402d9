// The host probe against fake tools placed first on the search path, with fixture memory and DRM
// folders: what each machine gives, and the fallbacks for missing, failing, hanging and garbled
// tools.
#include <gtest/gtest.h>

#include <iostream>

#include <fmt/format.h>

#include "nightweave_core/assessment_builders.hpp"
#include "nightweave_core/model_manager/host_probe.hpp"
#include "tf/record.hpp"
#include "tf/testing/fake_tools.hpp"

namespace nightweave_core::model_manager::probe {
namespace {

using tf::testing::FakeToolDir;
using tf::testing::hangs;
using tf::testing::prints;
using tf::testing::write_file;

// The bare df header. Scenarios that want df to give no data rows print only this line.
const std::string kDfHeader = "Filesystem     1K-blocks      Used Available Use% Mounted on\n";

// One fake DRM card folder. An empty field means that file is not written, so the probe sees it as
// absent.
struct Card {
  std::string name, vendor, device, vram;
};

// One machine: the fake tool outputs it has, and what the probe must report for it.
struct Scenario {
  std::string what;
  std::optional<std::string> nvidia_smi;  // none: not installed
  // df and ollama follow the same rule as nvidia-smi: nullopt leaves the tool out of the fake
  // folder.
  std::optional<std::string> df;
  std::optional<std::string> ollama;
  // Written verbatim as the meminfo file. An empty string still creates the file, just with no
  // contents.
  std::string meminfo;
  std::vector<Card> cards;
  // expected
  GpuClass gpu_class;
  // Compared whole with EXPECT_EQ, so both the names and the VRAM sizes must match exactly.
  std::vector<GpuDevice> gpus;
  double total_vram_gb;
  double total_ram_gb;
  double free_disk_gb;
  bool ollama_installed;
};

// Joins the devices with "; " for the table row.
std::string gpu_list(const std::vector<GpuDevice>& gpus) {
  std::string out;
  for (const auto& g : gpus) out += fmt::format("{}{} ({} GB)", out.empty() ? "" : "; ", g.name, g.vram_gb);
  return out;
}

TEST(ProbeFixtures, FakeToolsFirstOnThePath) {
  // 16777216 kB / 1024 / 1024 = 16 GB. Only MemTotal feeds total_ram_gb.
  const std::string mem16 = "MemTotal:       16777216 kB\nMemFree:         1000 kB\n";
  const std::string mem64 = "MemTotal:       67108864 kB\n";
  // df100's Available column is 104857600 1K-blocks, which is 104857600 / 1024 / 1024 = 100 GB of
  // free disk.
  const std::string df100 = kDfHeader + "/dev/nvme0n1p2 209715200 104857600 104857600  50% /\n";
  // The expectations encode the conversions and fallbacks. nvidia-smi VRAM is in MiB: 24564 / 1024
  // = 23.98828125, and the "[N/A]" row is dropped. The sysfs VRAM is in bytes: 17163091968 / 1024³
  // = 15.984375. DRM cards come back sorted by folder name. When data is missing or unreadable,
  // the expected values are Apple Silicon, 8 GB of RAM, and 32 GB of disk. Garbled df output
  // instead gives 0 GB of disk. ollama counts as installed only when it exits 0.
  const Scenario scenarios[] = {
      {"NVIDIA machine",
       prints("NVIDIA GeForce RTX 4090, 24564\n"),
       prints(df100),
       prints("ollama version is 0.5.7\n"),
       mem64,
       {{"card0", "0x10de", "0x2684", ""}},
       GpuClass::nvidia_cuda,
       {{"NVIDIA GeForce RTX 4090", 23.98828125}},
       23.98828125,
       64.0,
       100.0,
       true},
      {"several GPUs",
       prints("NVIDIA A100-SXM4-80GB, 81920\r\nNVIDIA A100-SXM4-80GB, 81920\r\nTesla T4, [N/A]\r\n"),
       prints(df100),
       std::nullopt,
       mem64,
       {},
       GpuClass::nvidia_cuda,
       {{"NVIDIA A100-SXM4-80GB", 80.0}, {"NVIDIA A100-SXM4-80GB", 80.0}},
       160.0,
       64.0,
       100.0,
       false},
      {"AMD card, no nvidia-smi",
       std::nullopt,
       prints(df100),
       prints("", 1),
       mem16,
       {{"card1", "0x1002", "0x73bf", "17163091968"}, {"card0", "0x8086", "0x9a49", ""}},
       GpuClass::amd,
       {{"Intel Graphics [8086:9a49]", 0.0}, {"AMD Radeon GPU [1002:73bf]", 15.984375}},
       15.984375,
       16.0,
       100.0,
       false},
      {"no GPU",
       std::nullopt,
       prints(df100),
       std::nullopt,
       mem16,
       {},
       GpuClass::apple_metal,
       {{"Apple Silicon", 0.0}},
       0.0,
       16.0,
       100.0,
       false},
      {"tools that fail",
       prints("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n", 9),
       prints(kDfHeader, 1),
       prints("", 127),
       mem16,
       {{"card0", "0x8086", "0x9a49", ""}},
       GpuClass::apple_metal,
       {{"Intel Graphics [8086:9a49]", 0.0}},
       0.0,
       16.0,
       32.0,
       false},
      {"tools that hang",
       hangs(),
       hangs(),
       hangs(),
       mem16,
       {},
       GpuClass::apple_metal,
       {{"Apple Silicon", 0.0}},
       0.0,
       16.0,
       32.0,
       false},
      {"garbage output",
       prints("\x01\x02\xff\xfe garbage, more garbage\nNaN, NaN\n,\n"),
       prints("garbage\nno columns\n"),
       prints("?"),
       "MemTotal: lots\n",
       {{"card0", "garbage", "", ""}},
       GpuClass::apple_metal,
       {{"Apple Silicon", 0.0}},
       0.0,
       8.0,
       0.0,
       true},
      {"df prints only its header",
       std::nullopt,
       prints(kDfHeader),
       std::nullopt,
       "",
       {},
       GpuClass::apple_metal,
       {{"Apple Silicon", 0.0}},
       0.0,
       8.0,
       32.0,
       false},
  };

  // A markdown summary with one row per scenario.
  std::string table =
      "| machine | gpu_class | gpu_count | gpus | total_vram_gb | total_ram_gb | free_disk_gb | ollama |\n"
      "|---|---|---|---|---|---|---|---|\n";
  for (const auto& s : scenarios) {
    // A fresh fake tool folder and scratch folder for each scenario, so no fixture leaks into the
    // next one.
    FakeToolDir tools;
    if (s.nvidia_smi) tools.add("nvidia-smi", *s.nvidia_smi);
    if (s.df) tools.add("df", *s.df);
    if (s.ollama) tools.add("ollama", *s.ollama);
    write_file(tools.scratch() / "meminfo", s.meminfo);
    // Created even when there are no cards, so the probe reads an existing but empty folder.
    std::filesystem::create_directories(tools.scratch() / "drm");
    for (const auto& c : s.cards) {
      // Each card's files go under drm/<name>/device, for example drm/card1/device/vendor.
      const auto device = tools.scratch() / "drm" / c.name / "device";
      if (!c.vendor.empty()) write_file(device / "vendor", c.vendor + "\n");
      if (!c.device.empty()) write_file(device / "device", c.device + "\n");
      if (!c.vram.empty()) write_file(device / "mem_info_vram_total", c.vram + "\n");
    }
    // Points the probe at the fixture files instead of the host's own memory and DRM sources.
    ProbeSources sources;
    sources.meminfo_path = (tools.scratch() / "meminfo").string();
    sources.drm_dir = (tools.scratch() / "drm").string();

    const HostCapacity c = probe_host(sources);
    // Uses the same sources, so it sees the same fake ollama.
    const bool ollama = assessment::ollama_installed(sources);
    // Every scenario expects "macos", whatever GPU data it fakes.
    EXPECT_EQ(c.os, "macos") << s.what;
    EXPECT_GE(c.cpu_cores, 1u) << s.what;
    EXPECT_EQ(c.gpu_class, s.gpu_class) << s.what;
    EXPECT_EQ(c.gpus, s.gpus) << s.what;
    // The count must agree with the list length, so rows the probe drops are not counted.
    EXPECT_EQ(c.gpu_count, s.gpus.size()) << s.what;
    EXPECT_DOUBLE_EQ(c.total_vram_gb, s.total_vram_gb) << s.what;
    EXPECT_DOUBLE_EQ(c.total_ram_gb, s.total_ram_gb) << s.what;
    EXPECT_DOUBLE_EQ(c.free_disk_gb, s.free_disk_gb) << s.what;
    EXPECT_EQ(ollama, s.ollama_installed) << s.what;
    // Every number reads back: nothing non-finite was written as null.
    EXPECT_TRUE(tf::json::read_record<HostCapacity>(*tf::json::parse(tf::json::to_json_text(c))).ok()) << s.what;

    // bool and double values are formatted by fmt as they are, so the row shows exactly what the
    // probe returned.
    table += fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} |\n", s.what, tf::json::enum_text(c.gpu_class),
                         c.gpu_count, gpu_list(c.gpus), c.total_vram_gb, c.total_ram_gb, c.free_disk_gb, ollama);
  }
  // Printed so that a test run shows what each fake machine produced.
  std::cout << table;
}

}  // namespace
}  // namespace nightweave_core::model_manager::probe
