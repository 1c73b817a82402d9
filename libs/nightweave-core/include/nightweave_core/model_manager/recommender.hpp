#pragma once
// The model recommendation: from the probed capacity of the host and the model catalog to the
// hardware tier, the warm set, the optional set and the warm set's download size. Pure: no input
// or output, no shared state.
//
// Numbers that are not numbers (NaN) follow one rule: every comparison with one is false, and
// taking the larger of two values takes the other one. A NaN free disk is therefore "generous"
// with a disk budget of 0, NaN RAM gives the RAM budget 2 and the RAM rule's T0, NaN VRAM the
// VRAM budget 0. Whatever the input, every number in the result comes from the catalog.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/model_manager/catalog.hpp"
#include "nightweave_core/model_manager/host_capacity.hpp"
#include "nightweave_core/model_manager/recommendation.hpp"

namespace nightweave_core::model_manager::recommend {

using catalog::ModelCatalog;
using probe::HostCapacity;

// The model warmed when nothing else fits.
inline constexpr std::string_view kFallbackModel = "llama3.2:3b";

// "constrained" below 20 GB free, "moderate" below 100, else "generous".
std::string_view disk_class_for(double free_disk_gb);

HardwareTier tier_for(const HostCapacity& capacity);

struct Budgets {
  double ram = 0;   // max(0.85 × RAM − 2, 2)
  double vram = 0;  // max(0.9 × VRAM, 0)
  double disk = 0;  // max(free disk − 1, 0)
  // The budget a GPU-only model is held to: RAM for unified memory, VRAM for a discrete GPU,
  // none without a usable GPU.
  std::optional<double> gpu;
};
Budgets budgets_for(const HostCapacity& capacity);

// The model has a catalog entry and fits the budgets on its own.
bool fits_host(const ModelCatalog& catalog, std::string_view id, const Budgets& budgets);

// The ids that fit the host, in their order.
std::vector<std::string> apply_capacity_budget(const std::vector<std::string>& ids, const ModelCatalog& catalog,
                                               const Budgets& budgets);

Recommendation recommend(const HostCapacity& capacity, const ModelCatalog& catalog);

// The warm set's ids, in order.
std::vector<std::string> warm_model_ids(const Recommendation& recommendation);

}  // namespace nightweave_core::model_manager::recommend
