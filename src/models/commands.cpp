/*
 * The bodies of the onboarding page's model commands and of the background pull they start. Each
 * command works from a copy of the settings and picks the recommendation in force (stored, else
 * the assessment's), falling back to a fresh host probe only when listing the inventory. The
 * download command replies at once with the chosen ids and posts the pull to a long-wait thread.
 * On success the task persists the ready list, then updates a running node worker's agent, then
 * emits the completion event. The hardware probe writes capacity and recommendation through the
 * settings write lock.
 */
#include "models/commands.hpp"

#include <algorithm>
#include <utility>

#include "nightweave_core/assessment_builders.hpp"
#include "nightweave_core/model_manager/catalog.hpp"
#include "nightweave_core/model_manager/host_probe.hpp"
#include "nightweave_core/model_manager/recommender.hpp"
#include "state/app_ollama_url.hpp"
#include "state/node_worker.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/json.hpp"
#include "tf/record.hpp"

namespace tallowfinch::models {
namespace {

namespace dl = nightweave_core::model_manager::download;
namespace rec = nightweave_core::model_manager::recommend;

// The JSON array text of the ids: the start command's reply and the completion event's payload.
std::string ids_json(const std::vector<std::string>& ids) {
  tf::json::TextWriter w;
  tf::json::Codec<std::vector<std::string>>::write(w, ids);
  return w.take();
}

// One JSON string, used as the error event's payload.
std::string string_json(std::string_view s) {
  tf::json::TextWriter w;
  w.string(s);
  return w.take();
}

// While a node worker runs, its allowlist follows the new warm models and its model list what the
// model runtime now reports. The slot's mutex is held only to take the agent's state.
void hand_models_to_node_worker(state::RuntimeSlots& slots, const std::vector<std::string>& warm_models) {
  // Holding the shared pointer keeps the agent alive for the updates below, even if the worker is
  // taken out of the slot once the lock is released.
  std::shared_ptr<nightweave_core::agent_server::AgentState> agent;
  {
    std::lock_guard lock(slots.node_worker_mutex);
    if (slots.node_worker) agent = slots.node_worker->agent;
  }
  // An empty slot (switch off, or worker stopped): nothing to update.
  if (!agent) return;
  agent->replace_allowlist(dl::manifest_from_models(warm_models));
  // The agent's own configured URL is used for the listing, not the page's base URL.
  const std::string url = agent->read_config([](const nightweave_core::agent::AgentConfig& c) { return c.ollama_url; });
  agent->runtime().set_models(dl::agent_list_installed_models(url));
}

}  // namespace

// A probe's stored recommendation takes precedence over the assessment's when both exist.
std::optional<Recommendation> recommendation_in_force(const state::AppSettings& settings) {
  if (settings.model_recommendation) return settings.model_recommendation;
  if (settings.assessment) return settings.assessment->recommendation;
  return std::nullopt;
}

tf::Result<std::vector<std::string>, ModelsError> choose_download_ids(
    const std::optional<Recommendation>& recommendation, bool include_optional,
    const std::optional<std::vector<std::string>>& model_ids) {
  if (!recommendation) return tf::err(ModelsError::run_hardware_probe_first);
  // Given ids are used as they are, unchecked against the recommendation; an empty given list with
  // include_optional off ends in no_models_selected.
  std::vector<std::string> ids = model_ids ? *model_ids : rec::warm_model_ids(*recommendation);
  if (include_optional) {
    for (const auto& m : recommendation->optional_set) {
      // A linear search keeps the order and skips duplicates: ids [a, b] with optional [b, c]
      // become [a, b, c].
      if (std::find(ids.begin(), ids.end(), m.id) == ids.end()) ids.push_back(m.id);
    }
  }
  if (ids.empty()) return tf::err(ModelsError::no_models_selected);
  return ids;
}

std::vector<ModelInventoryItem> model_inventory_items(const std::vector<RecommendedModel>& models,
                                                      const std::vector<std::string>& installed_tags) {
  std::vector<ModelInventoryItem> items;
  items.reserve(models.size());
  for (const auto& m : models) {
    // Fields in order: id, role hint, download size, and installed as the session's matching rule
    // decides against the listed tags.
    items.push_back({m.id, m.role_hint, m.download_size_gb, DownloadSession::is_installed(installed_tags, m.id)});
  }
  return items;
}

void model_download_task(tallowfinch::core::AppHandle& app, std::shared_ptr<DownloadSession> session,
                         std::shared_ptr<state::AppState> state, std::shared_ptr<state::RuntimeSlots> slots,
                         std::vector<std::string> ids, std::string base_url) {
  auto result = dl::download_missing_models(*session, base_url, ids);
  if (!result) {
    app.emit(kDownloadErrorEvent, string_json(result.error().display()));
    return;
  }
  // The ready list is what the pull reports, which is what gets recorded and emitted, not the
  // requested ids.
  const std::vector<std::string> ready = std::move(result).value();
  // Through the settings store's exchange, so a concurrent load cannot undo the change; a failed
  // write is ignored and the in-memory record keeps the new values.
  (void)state::update_and_persist(*state, [&](state::AppSettings& s) {
    s.warm_models = ready;
    // An empty ready list records models_ready false.
    s.models_ready = !ready.empty();
  });
  // Runs after the settings are written and before the event, so a listener reacting to completion
  // already sees the new record.
  hand_models_to_node_worker(*slots, ready);
  app.emit(kDownloadCompleteEvent, ids_json(ready));
}

ModelInventory list_model_inventory_impl(const state::AppSettings& settings, const std::string& base_url,
                                         const std::function<Recommendation()>& fresh_recommendation) {
  std::optional<Recommendation> recommendation = recommendation_in_force(settings);
  // The fresh recommendation is used only for this reply and is not stored.
  if (!recommendation) recommendation = fresh_recommendation();
  auto listed = dl::list_installed_models(base_url);
  ModelInventory inventory;
  // A failed listing is not an error: installed stays empty, so every row reads not installed.
  if (listed) inventory.installed = std::move(listed).value();
  inventory.recommended = model_inventory_items(recommendation->warm_set, inventory.installed);
  inventory.optional = model_inventory_items(recommendation->optional_set, inventory.installed);
  return inventory;
}

tallowfinch::core::ReplyOr<ModelsError> start_model_download_cmd(const tallowfinch::core::Executor& executor,
                                                                 std::shared_ptr<tallowfinch::core::AppHandle> app,
                                                                 std::shared_ptr<state::AppState> state,
                                                                 std::shared_ptr<state::RuntimeSlots> slots,
                                                                 bool include_optional,
                                                                 std::optional<std::vector<std::string>> model_ids) {
  // The ids come from this copy; settings changed after this point do not affect this download.
  const state::AppSettings settings = state->settings.snapshot();
  TF_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                      choose_download_ids(recommendation_in_force(settings), include_optional, model_ids));
  std::string base_url = tallowfinch::state::ollama_base_url();
  // The pull holds its connection for up to an hour: a long wait, on a thread of its own.
  executor.post_long([app = std::move(app), session = slots->download_session, state = std::move(state),
                      slots = std::move(slots), ids, base_url = std::move(base_url)]() mutable {
    model_download_task(*app, std::move(session), std::move(state), std::move(slots), std::move(ids),
                        std::move(base_url));
  });
  // Replies before the pull has begun.
  return ids_json(ids);
}

tallowfinch::core::Reply get_model_download_status_cmd(const state::RuntimeSlots& slots) {
  // Only the page's session; the launch-time convergence session is not reported.
  return tallowfinch::core::reply_json(slots.download_session->status());
}

void cancel_model_downloads(state::RuntimeSlots& slots) {
  // Each session is checked before use, since either slot may be empty.
  for (const auto& session : {slots.download_session, slots.convergence_session}) {
    if (session) session->request_cancel();
  }
}

tallowfinch::core::Reply cancel_model_download_cmd(const state::RuntimeSlots& slots) {
  // Cancels only the page's session, unlike cancel_model_downloads.
  slots.download_session->request_cancel();
  return tallowfinch::core::reply_null();
}

tallowfinch::core::Reply list_model_inventory_cmd(const state::AppState& state) {
  const state::AppSettings settings = state.settings.snapshot();
  // Loaded on every call, whether or not a fresh recommendation is needed.
  auto catalog = nightweave_core::model_manager::catalog::ModelCatalog::embedded();
  auto inventory = list_model_inventory_impl(settings, tallowfinch::state::ollama_base_url(), [&] {
    return rec::recommend(nightweave_core::model_manager::probe::probe_host(), catalog);
  });
  return tallowfinch::core::reply_json(inventory);
}

namespace mm = nightweave_core::model_manager;

mm::HardwareProbeResult probe_hardware_into_settings(state::AppState& state, const ProbeHardwareSources& sources) {
  mm::HardwareProbeResult result;
  // An empty hook falls back to the real probe; the same holds for the two runtime checks below.
  result.capacity = sources.probe_host ? sources.probe_host() : mm::probe::probe_host();
  const auto catalog = mm::catalog::ModelCatalog::embedded();
  result.recommendation = mm::recommend::recommend(result.capacity, catalog);

  // Recorded before the runtime check, so the settings hold the probe even though ollama_installed
  // is worked out afterwards.
  state.settings.write([&](state::AppSettings& s) {
    s.host_capacity = result.capacity;
    s.model_recommendation = result.recommendation;
  });

  const auto url = sources.app_ollama_url ? sources.app_ollama_url() : state::app_ollama_url();
  // A URL set for this launch counts as installed without running the separate installed check.
  if (url) {
    result.ollama_installed = true;
  } else {
    result.ollama_installed =
        sources.ollama_installed ? sources.ollama_installed() : nightweave_core::assessment::ollama_installed();
  }
  return result;
}

core::Reply probe_hardware_cmd(state::AppState& state) {
  return mm::write_hardware_probe_result_json(probe_hardware_into_settings(state));
}

}  // namespace tallowfinch::models
