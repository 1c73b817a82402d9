/*
 * Loads the model catalog and checks it. embedded() parses the built-in JSON text into a
 * ModelCatalog. The set lookups return copies of the id lists for a tier or disk class.
 * check_catalog gathers every consistency problem as a message instead of stopping at the first,
 * so an empty result means the catalog passed.
 */
#include "nightweave_core/model_manager/catalog.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "tf/diag.hpp"
#include "tf/record.hpp"

namespace nightweave_core::model_manager::catalog {
namespace {

std::vector<std::string> lookup(const IdSets& sets, std::string_view key) {
  auto it = sets.find(std::string(key));
  // A missing key gives an empty list, the same as a key present with an empty list.
  return it == sets.end() ? std::vector<std::string>{} : it->second;
}

constexpr std::array<std::string_view, 5> kTiers = {"T0", "T1", "T2", "T3", "T4"};
constexpr std::array<std::string_view, 3> kDiskClasses = {"constrained", "moderate", "generous"};
constexpr std::array<std::string_view, 7> kRoles = {"embed", "write", "ideate", "improve", "code", "develop", "judge"};

template <class List>
bool one_of(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

ModelCatalog ModelCatalog::embedded() {
  auto catalog = read_catalog_text(embedded_catalog_text());
  if (!catalog) {
    tf::diag::log("embedded model catalog JSON: {}", catalog.error().message);
    // Text built into the program that fails to parse cannot be recovered from at run time, so the
    // failure is logged and the process stops.
    std::abort();
  }
  return std::move(catalog).value();
}

std::vector<std::string> ModelCatalog::disk_warm_set(std::string_view disk_class) const {
  return lookup(disk_warm_sets, disk_class);
}
std::vector<std::string> ModelCatalog::warm_set_for_tier(std::string_view tier) const {
  return lookup(tier_warm_sets, tier);
}
std::vector<std::string> ModelCatalog::optional_for_tier(std::string_view tier) const {
  return lookup(tier_optional, tier);
}

tf::json::ReadResult<ModelCatalog> read_catalog_text(std::string_view text) {
  return tf::json::read_record_from_text<ModelCatalog>(text);
}

std::optional<recommend::RecommendedModel> recommended_model_for_id(const ModelCatalog& catalog, std::string_view id) {
  for (const auto& entry : catalog.models) {
    // The scan returns the first entry with the id, so if ids repeat, the earliest one wins.
    if (entry.id == id) return recommend::RecommendedModel{entry.id, entry.download_size_gb, entry.role_hint};
  }
  return std::nullopt;
}

std::vector<std::string> check_catalog(const ModelCatalog& catalog) {
  std::vector<std::string> problems;
  std::set<std::string> ids;
  for (const auto& m : catalog.models) {
    // An empty id is still inserted into ids, so a second empty id is also reported as listed
    // twice.
    if (m.id.empty()) problems.push_back("a model has an empty id");
    if (!ids.insert(m.id).second) problems.push_back(fmt::format("model {} is listed twice", m.id));
    for (auto [what, value] : {std::pair<std::string_view, double>{"download_size_gb", m.download_size_gb},
                               {"min_ram_gb", m.min_ram_gb},
                               {"min_vram_gb", m.min_vram_gb}}) {
      // Zero passes; NaN, infinity or any negative value is reported with the field name.
      if (!std::isfinite(value) || value < 0) problems.push_back(fmt::format("model {} has {} {}", m.id, what, value));
    }
    if (!one_of(kRoles, m.role_hint)) problems.push_back(fmt::format("model {} has role {}", m.id, m.role_hint));
    for (const auto& t : m.tiers) {
      if (!one_of(kTiers, t)) problems.push_back(fmt::format("model {} names tier {}", m.id, t));
    }
  }
  // Only the ids inside the lists are checked against the model ids. The map keys are not checked,
  // so an extra key such as "T5" passes.
  auto check_sets = [&](std::string_view map_name, const IdSets& sets) {
    for (const auto& [key, list] : sets) {
      for (const auto& id : list) {
        if (!ids.contains(id)) problems.push_back(fmt::format("{} {} names unknown model {}", map_name, key, id));
      }
    }
  };
  check_sets("tier_warm_sets", catalog.tier_warm_sets);
  check_sets("tier_optional", catalog.tier_optional);
  check_sets("disk_warm_sets", catalog.disk_warm_sets);
  // Each tier key must be present, but its list may be empty: "T4": [] passes the optional-set
  // check.
  for (auto tier : kTiers) {
    if (!catalog.tier_warm_sets.contains(std::string(tier)))
      problems.push_back(fmt::format("no warm set for {}", tier));
    if (!catalog.tier_optional.contains(std::string(tier)))
      problems.push_back(fmt::format("no optional set for {}", tier));
  }
  for (auto disk : kDiskClasses) {
    // Disk classes are checked by emptiness, unlike tiers, so a class with an empty list is
    // reported the same as a missing class.
    if (catalog.disk_warm_set(disk).empty()) problems.push_back(fmt::format("no warm set for disk class {}", disk));
  }
  return problems;
}

}  // namespace nightweave_core::model_manager::catalog
