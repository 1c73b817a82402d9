#pragma once
// The host probe: CPU cores, memory, free disk and the GPUs of this machine, measured afresh at
// every call. It never fails: each measurement has its fallback (4 cores, 8.0 GB of memory,
// 32.0 GB free disk, the single "Apple Silicon" device), and the result does not say which values
// are fallbacks.
//
// Every tool runs as a child process by its bare name, through the search path, with an argument
// list and a time limit; a tool that is missing, fails or does not finish in time leads to the
// fallback of the value it measures. Memory comes from the kernel's memory report and the display
// list from the DRM devices, where the original platform asks its own tools; the readers of those
// tools' output are in tool_output.hpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nightweave_core/model_manager/host_capacity.hpp"

namespace nightweave_core::model_manager::probe {

// How long one tool may run before its value falls back.
inline constexpr std::chrono::milliseconds kToolTimeLimit{4000};

inline constexpr double kFallbackRamGb = 8.0;
inline constexpr double kFallbackFreeDiskGb = 32.0;
inline constexpr std::uint32_t kFallbackCpuCores = 4;
inline const char* const kFallbackGpuName = "Apple Silicon";

// What a tool that ended in time printed, and how it ended.
struct ToolOutput {
  bool success = false;  // exited with status 0
  std::string out;       // its standard output
};

// Runs one tool (argv[0] by bare name); none when it could not be started or did not end within
// the limit (the tool's process group is then killed). The tool ends with the application, and
// the exit ends it; once the exit has begun no tool starts (none).
using ToolRunner =
    std::function<std::optional<ToolOutput>(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;

// The real runner: the platform's bounded run (tf/platform/bounded_run.hpp), standard input and
// error on /dev/null.
std::optional<ToolOutput> run_tool_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// What the probe reads. The defaults are the real system; tests replace parts.
struct ProbeSources {
  ToolRunner run_tool;  // empty: run the real tool
  std::string meminfo_path = "/proc/meminfo";
  std::string drm_dir = "/sys/class/drm";
  std::function<std::optional<std::uint32_t>()> cpu_count;  // empty: the processors this process may use
  std::chrono::milliseconds tool_time_limit = kToolTimeLimit;
};

HostCapacity probe_host();
HostCapacity probe_host(const ProbeSources& sources);

// "nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits"; empty when the tool is
// missing, fails or hangs.
std::vector<GpuDevice> detect_nvidia_gpus(const ProbeSources& sources = {});
// The display devices with their own video memory, when the driver reports it.
std::vector<GpuDevice> detect_display_gpus(const ProbeSources& sources = {});
double detect_total_ram_gb(const ProbeSources& sources = {});
// "df -k /": 32.0 when the tool is missing, fails, hangs or prints fewer than two lines.
double detect_free_disk_gb(const ProbeSources& sources = {});

// The capacity's figures from a GPU list: the class from the names, the count and the total
// video memory (the list is never empty: an empty one becomes the single fallback device).
void fill_gpu_figures(HostCapacity& capacity, std::vector<GpuDevice> gpus);

}  // namespace nightweave_core::model_manager::probe
