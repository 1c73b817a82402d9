// The profile and assessment builders, and the probe assembled from canned tool output.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "nightweave_core/assessment_builders.hpp"
#include "nightweave_core/model_manager/recommender.hpp"
#include "tf/testing/temp_dir.hpp"

namespace nightweave_core::assessment {
namespace {

using model_manager::probe::GpuClass;
using model_manager::probe::GpuDevice;
using model_manager::probe::ProbeSources;
using model_manager::probe::ToolOutput;

// whole_gb_rounded_up rounds up into a u32: 15.2 gives 16 and 23.98828125 gives 24. Negatives,
// including -0.5, and NaN give 0. 5e9 and infinity saturate at 4294967295.
TEST(Profile, RoundsUpAndSaturates) {
  struct Case {
    double gb;
    std::uint32_t expected;
  } cases[] = {{16.0, 16},         {15.2, 16},
               {0.0, 0},           {23.98828125, 24},
               {-3.5, 0},          {-0.5, 0},
               {std::nan(""), 0},  {4294967295.0, 4294967295u},
               {5e9, 4294967295u}, {std::numeric_limits<double>::infinity(), 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(whole_gb_rounded_up(c.gb), c.expected) << c.gb;

  HostCapacity cap;
  cap.os = "macos";
  cap.cpu_cores = 10;
  cap.total_ram_gb = 15.2;
  cap.gpus = {{"NVIDIA GeForce RTX 4090", 23.98828125}, {"Apple Silicon", 0.0}};
  // The profile keeps os and core count and rounds the RAM and each device's memory up with the
  // same rule: 15.2 gives 16 and 23.98828125 gives 24. bench_score is left empty.
  const HardwareProfile p = profile_from_capacity(cap);
  EXPECT_EQ(p,
            (HardwareProfile{"macos", 10, 16, {{"NVIDIA GeForce RTX 4090", 24}, {"Apple Silicon", 0}}, std::nullopt}));
}

// Builds a one-device apple_metal host; the assessment cases vary only the RAM and free disk.
HostCapacity apple(double ram, double disk) {
  HostCapacity c;
  c.os = "macos";
  c.cpu_cores = 8;
  c.total_ram_gb = ram;
  c.free_disk_gb = disk;
  c.gpu_class = GpuClass::apple_metal;
  c.gpu_count = 1;
  c.gpus = {{"Apple Silicon", 0.0}};
  return c;
}

TEST(Assessment, StarterModelFollowsTheWarmSet) {
  struct Case {
    HostCapacity capacity;
    const char* starter;
    const char* model_class;
  } cases[] = {
      {apple(16, 10), "nomic-embed-text", "T2"},  // constrained: no gemma in the set
      {apple(16, 50), "gemma4:e4b", "T2"},        // moderate
      {apple(36, 500), "gemma4:e4b", "T3"},       // generous
      {apple(8, 1), "llama3.2:3b", "T1"},         // the fallback set
  };
  for (const auto& c : cases) {
    // The second argument becomes ollama_installed. model_class is the tier name of the
    // recommendation the capacity leads to, and served_models its warm ids.
    const AssessmentResult a = assess_capacity(c.capacity, true);
    EXPECT_EQ(a.starter_model, c.starter);
    EXPECT_EQ(a.model_class, c.model_class);
    EXPECT_TRUE(a.ollama_installed);
    EXPECT_EQ(a.served_models, model_manager::recommend::warm_model_ids(a.recommendation));
    EXPECT_EQ(a.host_capacity, c.capacity);
    EXPECT_EQ(a.profile, profile_from_capacity(c.capacity));
  }
  EXPECT_FALSE(assess_capacity(apple(16, 50), false).ollama_installed);
}

// A tool runner that answers from a table; a tool not in the table cannot be started.
ProbeSources canned(std::map<std::string, std::optional<ToolOutput>> answers, const std::string& meminfo,
                    const std::string& drm) {
  ProbeSources s;
  s.run_tool = [answers](const std::vector<std::string>& argv, std::chrono::milliseconds) -> std::optional<ToolOutput> {
    // Lookup is by program name alone, so the arguments and the timeout are ignored.
    auto it = answers.find(argv.front());
    return it == answers.end() ? std::nullopt : it->second;
  };
  s.meminfo_path = meminfo;
  s.drm_dir = drm;
  // The CPU count is never known here, so the probe falls back to its default core count.
  s.cpu_count = [] { return std::optional<std::uint32_t>{}; };
  return s;
}

// The first field is true only for a zero exit status; the probe does not use the output of a
// failed run, as the nvidia-smi exit 9 case shows.
ToolOutput exited(int status, std::string out) { return ToolOutput{status == 0, std::move(out)}; }

// With no tool answering and no files, each figure takes its fallback: macos, 4 cores, 8.0 GB RAM,
// 32.0 GB disk and a single default device with 0.0 memory.
TEST(ProbeAssembly, FallbacksWhenNothingAnswers) {
  auto s = canned({}, "/nonexistent/meminfo", "/nonexistent/drm");
  const HostCapacity c = model_manager::probe::probe_host(s);
  EXPECT_EQ(c.os, "macos");
  EXPECT_EQ(c.cpu_cores, 4u);
  EXPECT_EQ(c.total_ram_gb, 8.0);
  EXPECT_EQ(c.free_disk_gb, 32.0);
  EXPECT_EQ(c.gpu_class, GpuClass::apple_metal);
  EXPECT_EQ(c.gpu_count, 1u);
  EXPECT_EQ(c.total_vram_gb, 0.0);
  EXPECT_EQ(c.gpus, (std::vector<GpuDevice>{{"Apple Silicon", 0.0}}));
  EXPECT_FALSE(ollama_installed(s));
}

TEST(ProbeAssembly, FiguresFromTheToolsAndFiles) {
  namespace fs = std::filesystem;
  tf::testing::TempDir tmp{"probe-assembly"};
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "drm" / "card0" / "device");
  // MemTotal is in kB, so 16777216 / 1048576 gives 16.0.
  std::ofstream(dir / "meminfo") << "MemTotal:       16777216 kB\nMemFree: 1 kB\n";
  std::ofstream(dir / "drm" / "card0" / "device" / "vendor") << "0x1002\n";
  // The card reports vendor 0x1002 and 8589934592 bytes of memory, which is 8.0 GB; no device id
  // file is written.
  std::ofstream(dir / "drm" / "card0" / "device" / "mem_info_vram_total") << "8589934592\n";

  // df reports 52428800 1K blocks, giving 50.0. The two nvidia-smi lines of 40960 MiB give 40.0
  // each, so the count is 2 and the total 80.0. The drm card is not added while nvidia-smi
  // answers.
  auto s = canned({{"nvidia-smi", exited(0, "NVIDIA A100, 40960\nNVIDIA A100, 40960\n")},
                   {"df", exited(0, "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/x 1 1 52428800 1% /\n")},
                   {"ollama", exited(0, "ollama version 0.0\n")}},
                  (dir / "meminfo").string(), (dir / "drm").string());
  HostCapacity c = model_manager::probe::probe_host(s);
  EXPECT_EQ(c.total_ram_gb, 16.0);
  EXPECT_EQ(c.free_disk_gb, 50.0);
  EXPECT_EQ(c.gpu_class, GpuClass::nvidia_cuda);
  EXPECT_EQ(c.gpu_count, 2u);
  EXPECT_EQ(c.total_vram_gb, 80.0);
  EXPECT_TRUE(ollama_installed(s));

  // A failing nvidia-smi leaves the display list: the AMD card with its own memory.
  s = canned({{"nvidia-smi", exited(9, "NVIDIA A100, 40960\n")}, {"ollama", exited(1, "")}}, (dir / "meminfo").string(),
             (dir / "drm").string());
  c = model_manager::probe::probe_host(s);
  EXPECT_EQ(c.gpu_class, GpuClass::amd);
  // The card's name is built from its vendor id, with 0000 in place of the unwritten device id,
  // and its memory is 8.0.
  EXPECT_EQ(c.gpus, (std::vector<GpuDevice>{{"AMD Radeon GPU [1002:0000]", 8.0}}));
  // With no df answer this time, the disk falls back to 32.0.
  EXPECT_EQ(c.free_disk_gb, 32.0);
  EXPECT_FALSE(ollama_installed(s));
}

// Two devices of 1e308 would add to infinity in a double; the total must stay finite.
TEST(ProbeAssembly, AbsurdVideoMemoryStaysFinite) {
  HostCapacity c;
  model_manager::probe::fill_gpu_figures(c, {{"a", 1e308}, {"b", 1e308}});
  EXPECT_TRUE(std::isfinite(c.total_vram_gb));
}

}  // namespace
}  // namespace nightweave_core::assessment
