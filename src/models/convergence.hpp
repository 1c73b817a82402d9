#pragma once
// The launch-time model convergence: a background task that brings the local model runtime in
// line with the recommendation without any user action. It probes the host, pulls the warm models
// that are missing and, when the models on the machine would all belong to one model family, one
// model of a second family, so that a second, independent model is there for review. It reports
// through diagnostics lines only and, after a successful pull, through warm_models and
// models_ready in the in-memory settings (never written to the store here). Its download session
// is its own: the page neither sees nor cancels it; the exit handler does.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/model_manager/catalog.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/model_manager/host_capacity.hpp"
#include "state/app_state.hpp"

namespace tallowfinch::models {

// Kept free on disk when a second-family model is chosen, in GB.
inline constexpr double kDiskReserveGb = 5.0;

struct SecondFamilyModel {
  std::string_view id;
  double min_budget_gb;
};
// Tried in order; the first whose threshold the budget meets is taken. The later ones are of the
// same family at higher thresholds, so in practice the first always decides.
inline constexpr SecondFamilyModel kSecondFamilyModels[] = {
    {"qwen2.5:1.5b", 1.0}, {"qwen2.5:3b", 1.9}, {"qwen2.5:7b", 4.7}};
inline constexpr std::string_view kSecondFamily = "qwen2.5";

// The text before the first ":" (the whole tag without one), ASCII letters in lower case.
std::string model_family(std::string_view tag);

// The model to add so that two families are present, or none: none with two or more families
// among the tags; otherwise a "qwen2.5" model when that family is absent and the free disk less
// the reserve (0 when negative or not a number) meets its threshold.
std::optional<std::string> converge_model_families(const std::vector<std::string>& tags, double free_disk_gb);

// The diagnostics' written forms: ["a", "b"] and {"a", "b"} (each item quoted, with a backslash
// before a quote or backslash inside it).
std::string written_list(const std::vector<std::string>& items);
std::string written_set(const std::set<std::string>& items);

// What the task measures; tests replace it.
struct ConvergenceSources {
  std::function<nightweave_core::model_manager::probe::HostCapacity()> probe_host;  // empty: the real probe
  std::function<nightweave_core::model_manager::catalog::ModelCatalog()> catalog;   // empty: the embedded one
  nightweave_core::model_manager::download::PullLimits limits;
  // The session the pulls run on (empty: a session of the run's own, which nothing can cancel).
  std::shared_ptr<nightweave_core::model_manager::download::DownloadSession> session;
};

// The whole run. Never fails; blocking for as long as the pulls take.
void converge_models_at_launch(const std::string& base_url, const std::shared_ptr<state::AppState>& state,
                               const ConvergenceSources& sources = {});

}  // namespace tallowfinch::models
