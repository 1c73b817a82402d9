/*
 * Describes the host as a record of its OS, CPU cores, memory, root-volume free disk and GPUs,
 * with a list of named GPU devices that each carry their own memory. The trait specializations at
 * the end bind these types to JSON. The GPU class is written as one of five fixed texts. Every
 * member of both records sits under a key of the same name, and the GPU list is nested as an array
 * of device objects.
 */
#pragma once
// The machine as the host probe measures it. A plain value: no defaults, nothing checked
// (gpu_count is not compared with gpus, total_vram_gb is not recomputed, no range is enforced).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tf/record.hpp"

namespace nightweave_core::model_manager::probe {

enum class GpuClass : std::uint8_t { none = 0, apple_metal = 1, nvidia_cuda = 2, amd = 3, cpu_only = 4 };

struct GpuDevice {
  std::string name;
  double vram_gb = 0;  // the GPU's own memory in GiB; 0 when the system reports none

  bool operator==(const GpuDevice&) const = default;
};

struct HostCapacity {
  std::string os;
  std::uint32_t cpu_cores = 0;
  double total_ram_gb = 0;  // GiB
  double free_disk_gb = 0;  // GiB, root volume
  GpuClass gpu_class = GpuClass::none;
  // Kept beside gpus rather than derived from it, so a record may give a count or total that the
  // device list does not add up to.
  std::uint32_t gpu_count = 0;
  double total_vram_gb = 0;
  std::vector<GpuDevice> gpus;

  bool operator==(const HostCapacity&) const = default;
};

}  // namespace nightweave_core::model_manager::probe

template <>
struct tf::json::EnumTraits<nightweave_core::model_manager::probe::GpuClass> {
  using G = nightweave_core::model_manager::probe::GpuClass;
  // Pairs each of the five enumerators with the text spelled like its own name, so "apple_metal"
  // stands for GpuClass::apple_metal in the JSON.
  static constexpr std::array<std::pair<G, std::string_view>, 5> values{{{G::none, "none"},
                                                                         {G::apple_metal, "apple_metal"},
                                                                         {G::nvidia_cuda, "nvidia_cuda"},
                                                                         {G::amd, "amd"},
                                                                         {G::cpu_only, "cpu_only"}}};
};

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::probe::GpuDevice> {
  using D = nightweave_core::model_manager::probe::GpuDevice;
  static constexpr std::string_view name = "GpuDevice";
  static constexpr auto fields = std::make_tuple(required("name", &D::name), required("vram_gb", &D::vram_gb));
};

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::probe::HostCapacity> {
  using H = nightweave_core::model_manager::probe::HostCapacity;
  static constexpr std::string_view name = "HostCapacity";
  // Lists all eight members with required keys in declaration order, the same order in which the
  // struct declares them.
  static constexpr auto fields = std::make_tuple(
      required("os", &H::os), required("cpu_cores", &H::cpu_cores), required("total_ram_gb", &H::total_ram_gb),
      required("free_disk_gb", &H::free_disk_gb), required("gpu_class", &H::gpu_class),
      required("gpu_count", &H::gpu_count), required("total_vram_gb", &H::total_vram_gb), required("gpus", &H::gpus));
};
