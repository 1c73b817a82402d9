/*
 * Picks models for a host from a catalog. tier_for ranks the host by GPU class, VRAM and RAM, and
 * budgets_for derives RAM, VRAM, GPU and disk budgets. recommend builds the warm set from the
 * disk-class list, or the tier list when that is empty, filtered by fits_host, and uses
 * kFallbackModel when nothing fits. The optional set draws on the tier's optional ids plus the
 * warm sets of every higher tier, taken in sorted order while the running download total stays
 * within the disk budget.
 */
#include "nightweave_core/model_manager/recommender.hpp"

#include <algorithm>
#include <cmath>

namespace nightweave_core::model_manager::recommend {
namespace {

// The larger of two values; when one is NaN, the other.
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// Only RAM from 8 to 16 GB inclusive gives T1; anything else, including more than 16 GB, gives T0.
HardwareTier ram_rule(double ram) { return (ram >= 8 && ram <= 16) ? HardwareTier::T1 : HardwareTier::T0; }

const catalog::ModelEntry* find_entry(const ModelCatalog& catalog, std::string_view id) {
  for (const auto& entry : catalog.models) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

void append(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

std::string_view disk_class_for(double free_disk_gb) {
  // E.g. 19.9 GB is constrained, 20 is moderate and 100 is generous; NaN fails both tests and
  // counts as generous.
  if (free_disk_gb < 20) return "constrained";
  if (free_disk_gb < 100) return "moderate";
  return "generous";
}

HardwareTier tier_for(const HostCapacity& c) {
  using probe::GpuClass;
  switch (c.gpu_class) {
    case GpuClass::apple_metal:
      if (c.total_ram_gb >= 36) return HardwareTier::T3;
      if (c.total_ram_gb >= 16) return HardwareTier::T2;
      return ram_rule(c.total_ram_gb);
    case GpuClass::nvidia_cuda:
      // T4 needs both at least two GPUs and 40 GB of total VRAM, so a single 48 GB card gives T3.
      if (c.gpu_count >= 2 && c.total_vram_gb >= 40) return HardwareTier::T4;
      if (c.total_vram_gb >= 22) return HardwareTier::T3;
      if (c.total_vram_gb >= 12) return HardwareTier::T2;
      return ram_rule(c.total_ram_gb);
    case GpuClass::none:
    case GpuClass::amd:
    // AMD hosts and hosts without a GPU are tiered by RAM alone.
    case GpuClass::cpu_only: break;
  }
  return ram_rule(c.total_ram_gb);
}

Budgets budgets_for(const HostCapacity& c) {
  using probe::GpuClass;
  Budgets b;
  // E.g. 16 GB of RAM gives 0.85*16-2 = 11.6 GB; the floor of 2 applies below about 4.7 GB.
  b.ram = larger(0.85 * c.total_ram_gb - 2, 2);
  b.vram = larger(0.9 * c.total_vram_gb, 0);
  b.disk = larger(c.free_disk_gb - 1, 0);
  switch (c.gpu_class) {
    // apple_metal gets the RAM budget as its GPU budget, CUDA and AMD get the VRAM budget, and the
    // other classes leave gpu unset.
    case GpuClass::apple_metal: b.gpu = b.ram; break;
    case GpuClass::nvidia_cuda:
    case GpuClass::amd: b.gpu = b.vram; break;
    case GpuClass::none:
    case GpuClass::cpu_only: break;
  }
  return b;
}

bool fits_host(const ModelCatalog& catalog, std::string_view id, const Budgets& budgets) {
  const auto* entry = find_entry(catalog, id);
  if (entry == nullptr) return false;
  // The negated comparisons also reject a NaN figure.
  if (!(entry->min_ram_gb <= budgets.ram)) return false;
  if (entry->gpu_required) {
    // A model that needs a GPU requires a set, positive GPU budget of at least its min_vram_gb, so
    // a host with gpu unset never qualifies.
    if (!budgets.gpu || !(*budgets.gpu > 0) || !(entry->min_vram_gb <= *budgets.gpu)) return false;
  }
  return entry->download_size_gb <= budgets.disk;
}

std::vector<std::string> apply_capacity_budget(const std::vector<std::string>& ids, const ModelCatalog& catalog,
                                               const Budgets& budgets) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (fits_host(catalog, id, budgets)) out.push_back(id);
  }
  return out;
}

Recommendation recommend(const HostCapacity& capacity, const ModelCatalog& catalog) {
  const HardwareTier tier = tier_for(capacity);
  const Budgets budgets = budgets_for(capacity);

  std::vector<std::string> warm_ids = catalog.disk_warm_set(disk_class_for(capacity.free_disk_gb));
  if (warm_ids.empty()) warm_ids = catalog.warm_set_for_tier(hardware_tier_name(tier));
  warm_ids = apply_capacity_budget(warm_ids, catalog, budgets);
  // kFallbackModel is added without any budget check.
  if (warm_ids.empty()) warm_ids = {std::string(kFallbackModel)};

  Recommendation out;
  out.tier = tier;
  out.total_download_gb = 0;
  for (const auto& id : warm_ids) {
    // Ids the catalog cannot resolve are dropped and add nothing to the total.
    if (auto model = catalog::recommended_model_for_id(catalog, id)) {
      out.total_download_gb += model->download_size_gb;
      out.warm_set.push_back(std::move(*model));
    }
  }

  std::vector<std::string> candidates = catalog.optional_for_tier(hardware_tier_name(tier));
  // Walks from T4 down to the tier just above this one; e.g. tier T2 adds the warm sets of T4 and
  // T3.
  for (int higher = static_cast<int>(HardwareTier::T4); higher > static_cast<int>(tier); --higher) {
    append(candidates, catalog.warm_set_for_tier(hardware_tier_name(static_cast<HardwareTier>(higher))));
  }
  // Sorting plus unique removes duplicates, and the sorted order decides which candidates win when
  // disk runs short.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::erase_if(candidates, [&](const std::string& id) {
    return std::find(warm_ids.begin(), warm_ids.end(), id) != warm_ids.end();
  });

  // The running total starts from the warm set, so optional models only use disk left after it; a
  // candidate that is too large is skipped, but a later, smaller one may still fit.
  double running = out.total_download_gb;
  for (const auto& id : candidates) {
    if (!fits_host(catalog, id, budgets)) continue;
    auto model = catalog::recommended_model_for_id(catalog, id);
    if (!model || !(running + model->download_size_gb <= budgets.disk)) continue;
    running += model->download_size_gb;
    out.optional_set.push_back(std::move(*model));
  }
  return out;
}

std::vector<std::string> warm_model_ids(const Recommendation& recommendation) {
  std::vector<std::string> ids;
  ids.reserve(recommendation.warm_set.size());
  for (const auto& m : recommendation.warm_set) ids.push_back(m.id);
  return ids;
}

}  // namespace nightweave_core::model_manager::recommend
