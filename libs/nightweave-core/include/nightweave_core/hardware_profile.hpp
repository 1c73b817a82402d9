#pragma once
// The machine as the node reports it (HardwareProfile, GpuInfo) and the assessment built on it.
// No defaults; nothing checks that the parts of an assessment agree with each other.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nightweave_core/model_manager/host_capacity.hpp"
#include "nightweave_core/model_manager/recommendation.hpp"
#include "tf/record.hpp"

namespace nightweave_core::assessment {

struct GpuInfo {
  std::string name;
  std::uint32_t vram_gb = 0;  // whole GiB, rounded up

  bool operator==(const GpuInfo&) const = default;
};

struct HardwareProfile {
  std::string os;
  std::uint32_t cpu_cores = 0;
  std::uint32_t ram_gb = 0;  // whole GiB, rounded up
  std::vector<GpuInfo> gpus;
  std::optional<double> bench_score;  // always written; null when absent

  bool operator==(const HardwareProfile&) const = default;
};

struct AssessmentResult {
  HardwareProfile profile;
  std::vector<std::string> served_models;
  std::string starter_model;
  bool ollama_installed = false;
  std::string model_class;  // the tier's name; not checked against the tiers
  model_manager::probe::HostCapacity host_capacity;
  model_manager::recommend::Recommendation recommendation;

  bool operator==(const AssessmentResult&) const = default;
};

}  // namespace nightweave_core::assessment

template <>
struct tf::json::RecordTraits<nightweave_core::assessment::GpuInfo> {
  using G = nightweave_core::assessment::GpuInfo;
  static constexpr std::string_view name = "GpuInfo";
  static constexpr auto fields = std::make_tuple(required("name", &G::name), required("vram_gb", &G::vram_gb));
};

template <>
struct tf::json::RecordTraits<nightweave_core::assessment::HardwareProfile> {
  using H = nightweave_core::assessment::HardwareProfile;
  static constexpr std::string_view name = "HardwareProfile";
  static constexpr auto fields =
      std::make_tuple(required("os", &H::os), required("cpu_cores", &H::cpu_cores), required("ram_gb", &H::ram_gb),
                      required("gpus", &H::gpus), optional("bench_score", &H::bench_score));
};

template <>
struct tf::json::RecordTraits<nightweave_core::assessment::AssessmentResult> {
  using A = nightweave_core::assessment::AssessmentResult;
  static constexpr std::string_view name = "AssessmentResult";
  static constexpr auto fields =
      std::make_tuple(required("profile", &A::profile), required("served_models", &A::served_models),
                      required("starter_model", &A::starter_model), required("ollama_installed", &A::ollama_installed),
                      required("model_class", &A::model_class), required("host_capacity", &A::host_capacity),
                      required("recommendation", &A::recommendation));
};
