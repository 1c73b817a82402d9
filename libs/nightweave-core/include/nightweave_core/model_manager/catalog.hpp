#pragma once
// The model catalog: the local models this program knows, with their sizes, memory needs and
// roles, and the named model sets the recommendation draws from. Its only source is the JSON text
// compiled into the program.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/model_manager/recommendation.hpp"
#include "tf/json_map.hpp"
#include "tf/record.hpp"

namespace nightweave_core::model_manager::catalog {

using IdSets = std::map<std::string, std::vector<std::string>>;

struct ModelEntry {
  std::string id;
  std::string runtime;
  double download_size_gb = 0;
  double min_ram_gb = 0;
  double min_vram_gb = 0;
  bool gpu_required = false;
  std::string role_hint;
  std::vector<std::string> tiers;
  bool operator==(const ModelEntry&) const = default;
};

struct ModelCatalog {
  std::string version;
  std::vector<ModelEntry> models;
  IdSets tier_warm_sets;
  IdSets tier_optional;
  IdSets disk_warm_sets;
  bool operator==(const ModelCatalog&) const = default;

  // Parsed anew from the compiled-in text at every call; the caller owns the result. A text that
  // does not parse is a build fault: the process stops with "embedded model catalog JSON: ...".
  static ModelCatalog embedded();

  // Copies of the id lists stored under a key; a key the map lacks gives the empty list.
  std::vector<std::string> disk_warm_set(std::string_view disk_class) const;
  std::vector<std::string> warm_set_for_tier(std::string_view tier) const;
  std::vector<std::string> optional_for_tier(std::string_view tier) const;
};

// The compiled-in catalog text.
std::string_view embedded_catalog_text();

// Reads a catalog directly from JSON text: the record reading rules, and a declared key given
// twice in one object is "duplicate field `k`". A text that is not JSON gives the parser's message.
tf::json::ReadResult<ModelCatalog> read_catalog_text(std::string_view text);

// The first entry with exactly this id as a recommended model; none when no entry has it.
std::optional<recommend::RecommendedModel> recommended_model_for_id(const ModelCatalog& catalog, std::string_view id);

// The content checks a catalog must pass before it ships: each problem as one sentence, none when
// sound. Ids unique and non-empty; sizes and memory finite and not negative; roles and tiers from
// their fixed lists; every id of every set present in the models; a warm and an optional list for
// every tier and a non-empty warm list for every disk class.
std::vector<std::string> check_catalog(const ModelCatalog& catalog);

}  // namespace nightweave_core::model_manager::catalog

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::catalog::ModelEntry> {
  using E = nightweave_core::model_manager::catalog::ModelEntry;
  static constexpr std::string_view name = "ModelEntry";
  static constexpr auto fields = std::make_tuple(
      required("id", &E::id), required("runtime", &E::runtime), required("download_size_gb", &E::download_size_gb),
      required("min_ram_gb", &E::min_ram_gb), required("min_vram_gb", &E::min_vram_gb),
      required("gpu_required", &E::gpu_required), required("role_hint", &E::role_hint), required("tiers", &E::tiers));
};

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::catalog::ModelCatalog> {
  using C = nightweave_core::model_manager::catalog::ModelCatalog;
  static constexpr std::string_view name = "ModelCatalog";
  static constexpr auto fields = std::make_tuple(
      required("version", &C::version), required("models", &C::models), required("tier_warm_sets", &C::tier_warm_sets),
      required("tier_optional", &C::tier_optional), defaulted("disk_warm_sets", &C::disk_warm_sets, [] {
        return nightweave_core::model_manager::catalog::IdSets{};
      }));
};
