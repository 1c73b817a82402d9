/*
 * Serializes model manager types to JSON text, mostly by passing each one to
 * tf::json::to_json_text with its tf::json codec.
 */
#include "nightweave_core/model_manager/model_views.hpp"
#include "nightweave_core/model_manager/download_status.hpp"

namespace nightweave_core::model_manager {

namespace download {

std::string write_model_pull_state_json(ModelPullState state) {
  tf::json::TextWriter w;
  // Writes the bare state value through its Codec into a fresh writer.
  tf::json::Codec<ModelPullState>::write(w, state);
  return w.take();
}

std::string write_model_pull_progress_json(const ModelPullProgress& progress) {
  return tf::json::to_json_text(progress);
}

std::string write_model_download_status_json(const ModelDownloadStatus& status) {
  return tf::json::to_json_text(status);
}

// Writes the "percent" key and a 32-bit float into an object the caller has already opened.
void write_field_percent(tf::json::TextWriter& w, float percent) {
  w.key("percent");
  w.f32(percent);
}

}  // namespace download

std::string write_model_inventory_item_json(const ModelInventoryItem& item) { return tf::json::to_json_text(item); }

std::string write_model_inventory_json(const ModelInventory& inventory) { return tf::json::to_json_text(inventory); }

std::string write_hardware_probe_result_json(const HardwareProbeResult& result) {
  return tf::json::to_json_text(result);
}

}  // namespace nightweave_core::model_manager
