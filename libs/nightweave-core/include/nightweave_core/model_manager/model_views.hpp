#pragma once
// The replies that show the page its hardware and its local models: the probe result and the
// model inventory. Written only, as compact JSON text with the keys in declaration order.

#include <string>
#include <vector>

#include "nightweave_core/model_manager/host_capacity.hpp"
#include "nightweave_core/model_manager/recommendation.hpp"
#include "tf/record.hpp"

namespace nightweave_core::model_manager {

// Note the order: role_hint comes before download_size_gb here, unlike in RecommendedModel.
struct ModelInventoryItem {
  std::string id;
  std::string role_hint;
  double download_size_gb = 0;
  bool installed = false;

  bool operator==(const ModelInventoryItem&) const = default;
};

struct ModelInventory {
  std::vector<std::string> installed;  // the installed tags, in the runtime's order
  std::vector<ModelInventoryItem> recommended;
  std::vector<ModelInventoryItem> optional;

  bool operator==(const ModelInventory&) const = default;
};

struct HardwareProbeResult {
  probe::HostCapacity capacity;
  recommend::Recommendation recommendation;
  bool ollama_installed = false;

  bool operator==(const HardwareProbeResult&) const = default;
};

std::string write_model_inventory_item_json(const ModelInventoryItem& item);
std::string write_model_inventory_json(const ModelInventory& inventory);
std::string write_hardware_probe_result_json(const HardwareProbeResult& result);

}  // namespace nightweave_core::model_manager

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::ModelInventoryItem> {
  using I = nightweave_core::model_manager::ModelInventoryItem;
  static constexpr std::string_view name = "ModelInventoryItem";
  static constexpr auto fields =
      std::make_tuple(required("id", &I::id), required("role_hint", &I::role_hint),
                      required("download_size_gb", &I::download_size_gb), required("installed", &I::installed));
};

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::ModelInventory> {
  using I = nightweave_core::model_manager::ModelInventory;
  static constexpr std::string_view name = "ModelInventory";
  static constexpr auto fields =
      std::make_tuple(required("installed", &I::installed), required("recommended", &I::recommended),
                      required("optional", &I::optional));
};

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::HardwareProbeResult> {
  using H = nightweave_core::model_manager::HardwareProbeResult;
  static constexpr std::string_view name = "HardwareProbeResult";
  static constexpr auto fields =
      std::make_tuple(required("capacity", &H::capacity), required("recommendation", &H::recommendation),
                      required("ollama_installed", &H::ollama_installed));
};
