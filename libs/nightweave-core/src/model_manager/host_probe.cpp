/*
 * Gathers a HostCapacity snapshot from GPUs, CPU count, total RAM and free disk space on "/". GPUs
 * come from nvidia-smi, or from the display devices under the DRM directory when that finds none.
 * Each probe reads its inputs through ProbeSources, so run_tool, cpu_count, drm_dir and
 * meminfo_path can stand in for the real system. Each probe falls back to a fixed default instead
 * of failing.
 */
#include "nightweave_core/model_manager/host_probe.hpp"

#include <cmath>
#include <limits>

#include "nightweave_core/model_manager/tool_output.hpp"
#include "tf/platform/bounded_run.hpp"
#include "tf/platform/system_facts.hpp"

namespace nightweave_core::model_manager::probe {
namespace {

std::optional<ToolOutput> run(const ProbeSources& sources, std::vector<std::string> argv) {
  // An injected run_tool replaces spawning, and both paths get the same time limit.
  if (sources.run_tool) return sources.run_tool(argv, sources.tool_time_limit);
  return run_tool_bounded(argv, sources.tool_time_limit);
}

}  // namespace

std::optional<ToolOutput> run_tool_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return std::nullopt;
  tf::platform::SpawnOptions options;
  options.program = argv.front();
  options.search_path = true;
  options.args.assign(argv.begin() + 1, argv.end());
  // A group of its own, ended by the exit and with the application (see bounded_run.hpp).
  auto run = tf::platform::run_bounded(std::move(options), limit);
  // A spawn error, a run past the limit, or a missing exit status gives none; a nonzero exit still
  // returns its output, with success false.
  if (!run || !run->in_time || !run->status) return std::nullopt;
  return ToolOutput{run->status->success(), std::move(run->output)};
}

std::vector<GpuDevice> detect_nvidia_gpus(const ProbeSources& sources) {
  auto out = run(sources, {"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  if (!out || !out->success) return {};
  return parse_nvidia_smi_output(out->out);
}

std::vector<GpuDevice> detect_display_gpus(const ProbeSources& sources) {
  std::vector<GpuDevice> out;
  for (auto& d : tf::platform::display_devices(sources.drm_dir)) {
    GpuDevice g;
    g.name = std::move(d.name);
    // Bytes to GiB (1073741824 = 2^30); a device with unknown memory counts as 0.
    g.vram_gb = d.vram_bytes ? static_cast<double>(*d.vram_bytes) / 1073741824.0 : 0.0;
    out.push_back(std::move(g));
  }
  return out;
}

double detect_total_ram_gb(const ProbeSources& sources) {
  auto bytes = tf::platform::total_memory_bytes(sources.meminfo_path);
  if (!bytes) return kFallbackRamGb;
  return static_cast<double>(*bytes) / 1073741824.0;
}

double detect_free_disk_gb(const ProbeSources& sources) {
  auto out = run(sources, {"df", "-k", "/"});
  // A nonzero exit and unparsable output both fall back to kFallbackFreeDiskGb.
  if (!out || !out->success) return kFallbackFreeDiskGb;
  return parse_df_free_gb(out->out).value_or(kFallbackFreeDiskGb);
}

void fill_gpu_figures(HostCapacity& capacity, std::vector<GpuDevice> gpus) {
  // With no devices found, a placeholder with 0 GB is used, so gpu_count is at least 1 and
  // gpu_class_for always has a name to read.
  if (gpus.empty()) gpus.push_back(GpuDevice{kFallbackGpuName, 0.0});
  capacity.gpu_class = gpu_class_for(gpus);
  capacity.gpu_count = static_cast<std::uint32_t>(gpus.size());
  double total = 0;
  for (const auto& g : gpus) total += g.vram_gb;
  // Each device's memory is finite; only an absurd sum could overflow, and it stays finite.
  if (!std::isfinite(total)) total = total > 0 ? std::numeric_limits<double>::max() : 0.0;
  capacity.total_vram_gb = total;
  capacity.gpus = std::move(gpus);
}

HostCapacity probe_host() { return probe_host(ProbeSources{}); }

HostCapacity probe_host(const ProbeSources& sources) {
  HostCapacity capacity;
  std::vector<GpuDevice> gpus = detect_nvidia_gpus(sources);
  if (gpus.empty()) gpus = detect_display_gpus(sources);
  fill_gpu_figures(capacity, std::move(gpus));
  capacity.os = "macos";
  // An injected cpu_count replaces the platform query; if either returns none, kFallbackCpuCores
  // is used.
  auto cores = sources.cpu_count ? sources.cpu_count() : tf::platform::available_cpu_count();
  capacity.cpu_cores = cores.value_or(kFallbackCpuCores);
  capacity.total_ram_gb = detect_total_ram_gb(sources);
  capacity.free_disk_gb = detect_free_disk_gb(sources);
  return capacity;
}

}  // namespace nightweave_core::model_manager::probe
