#pragma once
// The model recommendation: the host's tier, the models to keep warm and the optional ones.
// Every key is required on reading; a record read back is taken unchanged (the total is not
// recomputed, ids are not looked up in the catalog, the sets may be empty).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tf/record.hpp"

namespace nightweave_core::model_manager::recommend {

// T0 is the lowest tier, T4 the highest; a higher tier has a larger ordinal.
enum class HardwareTier : std::uint8_t { T0 = 0, T1 = 1, T2 = 2, T3 = 3, T4 = 4 };

// "T0" to "T4", as in JSON and in diagnostics.
inline std::string_view hardware_tier_name(HardwareTier t) { return tf::json::enum_text(t); }

struct RecommendedModel {
  std::string id;
  double download_size_gb = 0;
  std::string role_hint;  // "embed", "write", "ideate", "improve", "code", "develop", "judge"

  bool operator==(const RecommendedModel&) const = default;
};

struct Recommendation {
  HardwareTier tier = HardwareTier::T0;
  std::vector<RecommendedModel> warm_set;      // in download order
  std::vector<RecommendedModel> optional_set;  // in ascending id order
  double total_download_gb = 0;                // the warm set's sizes summed

  bool operator==(const Recommendation&) const = default;
};

}  // namespace nightweave_core::model_manager::recommend

template <>
struct tf::json::EnumTraits<nightweave_core::model_manager::recommend::HardwareTier> {
  using T = nightweave_core::model_manager::recommend::HardwareTier;
  static constexpr std::array<std::pair<T, std::string_view>, 5> values{
      {{T::T0, "T0"}, {T::T1, "T1"}, {T::T2, "T2"}, {T::T3, "T3"}, {T::T4, "T4"}}};
};

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::recommend::RecommendedModel> {
  using M = nightweave_core::model_manager::recommend::RecommendedModel;
  static constexpr std::string_view name = "RecommendedModel";
  static constexpr auto fields = std::make_tuple(
      required("id", &M::id), required("download_size_gb", &M::download_size_gb), required("role_hint", &M::role_hint));
};

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::recommend::Recommendation> {
  using R = nightweave_core::model_manager::recommend::Recommendation;
  static constexpr std::string_view name = "Recommendation";
  static constexpr auto fields =
      std::make_tuple(required("tier", &R::tier), required("warm_set", &R::warm_set),
                      required("optional_set", &R::optional_set), required("total_download_gb", &R::total_download_gb));
};
