#pragma once
// The onboarding page's model commands: probe the hardware, start a download of the recommended
// models, poll its progress, ask it to stop, and list the installed models against the
// recommendation; and the download task that runs the pull in the background and records its
// outcome in the settings.
// Their rows are listed, with their kinds, in app/command_rows.cpp.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/executor.hpp"
#include "models/errors.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/model_manager/host_capacity.hpp"
#include "nightweave_core/model_manager/model_views.hpp"
#include "nightweave_core/model_manager/recommendation.hpp"
#include "state/app_settings.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "tf/result.hpp"

namespace tallowfinch::models {

// ---- hardware ----------------------------------------------------------------------------------
// The hardware probe probes the host, recommends models from the compiled-in catalog, records both
// in the in-memory settings record (never in the store file) and replies with them and with whether
// a model runtime is present.

// What the probe command asks of the system; tests replace parts.
struct ProbeHardwareSources {
  std::function<nightweave_core::model_manager::probe::HostCapacity()> probe_host;  // empty: the real probe
  std::function<bool()> ollama_installed;                                           // empty: the real check
  std::function<std::optional<std::string>()> app_ollama_url;                       // empty: APP_OLLAMA_URL
};

// The body of `probe_hardware`. The probe and the recommendation run without any lock; the settings
// write lock is held only to store `host_capacity` and `model_recommendation`. A model runtime
// counts as installed when this launch started its own (APP_OLLAMA_URL set), else when "ollama
// --version" succeeds. Never fails.
nightweave_core::model_manager::HardwareProbeResult probe_hardware_into_settings(
    state::AppState& state, const ProbeHardwareSources& sources = {});

core::Reply probe_hardware_cmd(state::AppState& state);

// ---- downloads ---------------------------------------------------------------------------------

using nightweave_core::model_manager::ModelInventory;
using nightweave_core::model_manager::ModelInventoryItem;
using nightweave_core::model_manager::download::DownloadSession;
using nightweave_core::model_manager::recommend::Recommendation;
using nightweave_core::model_manager::recommend::RecommendedModel;

inline constexpr std::string_view kDownloadCompleteEvent = "models-download-complete";
inline constexpr std::string_view kDownloadErrorEvent = "models-download-error";

// The stored recommendation, else the one inside the stored assessment, else none.
std::optional<Recommendation> recommendation_in_force(const state::AppSettings& settings);

// The ids a download takes: the given ids as they are, else the warm set's; with include_optional
// the optional set's ids that are not in the list yet, appended in order. Fails with
// run_hardware_probe_first without a recommendation (also when ids are given) and with
// no_models_selected when the list ends up empty.
tf::Result<std::vector<std::string>, ModelsError> choose_download_ids(
    const std::optional<Recommendation>& recommendation, bool include_optional,
    const std::optional<std::vector<std::string>>& model_ids);

// One row per model, in order: id, role and size copied, installed by the session's matching rule.
std::vector<ModelInventoryItem> model_inventory_items(const std::vector<RecommendedModel>& models,
                                                      const std::vector<std::string>& installed_tags);

// Runs the pull on the session, then on success sets warm_models and models_ready and persists
// the record (through the settings store's exchange, a failure ignored) and emits
// "models-download-complete" with the ids; on failure emits "models-download-error" with the
// error's text and changes nothing else. Blocking: runs for as long as the pull.
void model_download_task(tallowfinch::core::AppHandle& app, std::shared_ptr<DownloadSession> session,
                         std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                         std::vector<std::string> ids, std::string base_url);

// The inventory from a settings copy, a base URL and where a recommendation comes from when none
// is in force (a fresh probe of the host in the command).
ModelInventory list_model_inventory_impl(const state::AppSettings& settings, const std::string& base_url,
                                         const std::function<Recommendation()>& fresh_recommendation);

// Asks every running model download to stop: the page's and the launch-time convergence's (the
// exit handler's step). Returns at once; each pull ends at its next chunk.
void cancel_model_downloads(state::RuntimeSlots& slots);

// Chooses the ids and starts model_download_task as a long wait, on a thread of its own; the task keeps
// the application, the state and the slots alive until the pull ends.
tallowfinch::core::ReplyOr<ModelsError> start_model_download_cmd(const tallowfinch::core::Executor& executor,
                                                                 std::shared_ptr<tallowfinch::core::AppHandle> app,
                                                                 std::shared_ptr<state::AppState> state,
                                                                 std::shared_ptr<state::RuntimeSlots> slots,
                                                                 bool include_optional,
                                                                 std::optional<std::vector<std::string>> model_ids);
tallowfinch::core::Reply get_model_download_status_cmd(const state::RuntimeSlots& slots);
tallowfinch::core::Reply cancel_model_download_cmd(const state::RuntimeSlots& slots);
tallowfinch::core::Reply list_model_inventory_cmd(const state::AppState& state);

}  // namespace tallowfinch::models
