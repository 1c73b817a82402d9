#pragma once
// The progress of a model download as the page polls it. Written only, as compact JSON text
// with the keys in declaration order; the percent is a 32-bit float written from its own
// shortest form (25.0, 33.333332, 100.0), null when not finite.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tf/record.hpp"

namespace nightweave_core::model_manager::download {

enum class ModelPullState : std::uint8_t {
  idle = 0,
  pending = 1,
  downloading = 2,
  complete = 3,
  failed = 4,
  cancelled = 5
};

struct ModelPullProgress {
  std::string model_id;
  ModelPullState status = ModelPullState::idle;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  float percent = 0.0f;  // completed / total × 100, or 0 when total is 0; not clamped
  std::string message;

  bool operator==(const ModelPullProgress&) const = default;
};

struct ModelDownloadStatus {
  bool active = false;
  std::optional<ModelPullProgress> current;  // written as null when absent
  std::vector<std::string> completed;
  std::vector<std::string> failed;
  std::vector<std::string> queue;

  bool operator==(const ModelDownloadStatus&) const = default;
};

std::string write_model_pull_state_json(ModelPullState state);
std::string write_model_pull_progress_json(const ModelPullProgress& progress);
std::string write_model_download_status_json(const ModelDownloadStatus& status);

// Writes the member "percent" (key and value) of a progress object.
void write_field_percent(tf::json::TextWriter& w, float percent);

}  // namespace nightweave_core::model_manager::download

template <>
struct tf::json::EnumTraits<nightweave_core::model_manager::download::ModelPullState> {
  using S = nightweave_core::model_manager::download::ModelPullState;
  static constexpr std::array<std::pair<S, std::string_view>, 6> values{{{S::idle, "idle"},
                                                                         {S::pending, "pending"},
                                                                         {S::downloading, "downloading"},
                                                                         {S::complete, "complete"},
                                                                         {S::failed, "failed"},
                                                                         {S::cancelled, "cancelled"}}};
};

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::download::ModelPullProgress> {
  using P = nightweave_core::model_manager::download::ModelPullProgress;
  static constexpr std::string_view name = "ModelPullProgress";
  static constexpr auto fields = std::make_tuple(required("model_id", &P::model_id), required("status", &P::status),
                                                 required("completed", &P::completed), required("total", &P::total),
                                                 required("percent", &P::percent), required("message", &P::message));
};

template <>
struct tf::json::RecordTraits<nightweave_core::model_manager::download::ModelDownloadStatus> {
  using S = nightweave_core::model_manager::download::ModelDownloadStatus;
  static constexpr std::string_view name = "ModelDownloadStatus";
  static constexpr auto fields = std::make_tuple(required("active", &S::active), optional("current", &S::current),
                                                 required("completed", &S::completed), required("failed", &S::failed),
                                                 required("queue", &S::queue));
};
