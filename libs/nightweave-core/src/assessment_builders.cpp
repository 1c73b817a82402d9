/*
 * Turns a measured host capacity into an assessment result. It asks the recommender which models
 * from the embedded catalog fit the host, picks a starter model from those warm models, and copies
 * the capacity into a hardware profile counted in whole gigabytes. Whether the model runtime is
 * installed is passed in by the caller. The separate probe checks it by running the runtime's
 * version command through a runner that can be injected.
 */
#include "nightweave_core/assessment_builders.hpp"

#include <cmath>

#include "nightweave_core/model_manager/recommender.hpp"

namespace nightweave_core::assessment {

std::uint32_t whole_gb_rounded_up(double gb) {
  const double up = std::ceil(gb);
  // The test !(up > 0) also catches NaN, since every comparison with NaN is false. So 7.2 gives 8,
  // while -1.5 (ceil gives -1) and 0 both give 0.
  if (!(up > 0)) return 0;  // negative, zero or NaN
  // Values at or above the uint32 maximum are clamped rather than cast, because casting an
  // out-of-range double is undefined.
  if (up >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(up);
}

HardwareProfile profile_from_capacity(const HostCapacity& capacity) {
  HardwareProfile profile;
  profile.os = capacity.os;
  profile.cpu_cores = capacity.cpu_cores;
  profile.ram_gb = whole_gb_rounded_up(capacity.total_ram_gb);
  for (const auto& gpu : capacity.gpus) profile.gpus.push_back(GpuInfo{gpu.name, whole_gb_rounded_up(gpu.vram_gb)});
  return profile;
}

AssessmentResult assess_capacity(const HostCapacity& capacity, bool installed) {
  namespace rec = model_manager::recommend;
  const auto catalog = model_manager::catalog::ModelCatalog::embedded();
  AssessmentResult result;
  result.recommendation = rec::recommend(capacity, catalog);
  result.served_models = rec::warm_model_ids(result.recommendation);
  result.starter_model = std::string(rec::kFallbackModel);
  // With no warm models the fallback id stays. Otherwise the first warm id is used, unless some id
  // contains the searched substring, in which case the first such id wins.
  if (!result.served_models.empty()) {
    result.starter_model = result.served_models.front();
    for (const auto& id : result.served_models) {
      if (id.find("gemma") != std::string::npos) {
        result.starter_model = id;
        break;
      }
    }
  }
  result.ollama_installed = installed;
  result.model_class = std::string(rec::hardware_tier_name(result.recommendation.tier));
  result.profile = profile_from_capacity(capacity);
  result.host_capacity = capacity;
  return result;
}

bool ollama_installed() { return ollama_installed(model_manager::probe::ProbeSources{}); }

bool ollama_installed(const model_manager::probe::ProbeSources& sources) {
  std::vector<std::string> argv{"ollama", "--version"};
  auto out = sources.run_tool ? sources.run_tool(argv, sources.tool_time_limit)
                              : model_manager::probe::run_tool_bounded(argv, sources.tool_time_limit);
  // A missing result or an unsuccessful run both count as not installed.
  return out && out->success;
}

}  // namespace nightweave_core::assessment
