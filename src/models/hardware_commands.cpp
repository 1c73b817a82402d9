/*
 * Answers the hardware probe by measuring the host and recommending models from the embedded
 * catalog. It stores both in the settings and reports whether a model runtime is present.
 */
#include "models/hardware_commands.hpp"

#include "state/app_ollama_url.hpp"
#include "nightweave_core/assessment_builders.hpp"
#include "nightweave_core/model_manager/catalog.hpp"
#include "nightweave_core/model_manager/host_probe.hpp"
#include "nightweave_core/model_manager/recommender.hpp"
#include "state/app_state.hpp"

namespace tallowfinch::models {

namespace mm = nightweave_core::model_manager;

mm::HardwareProbeResult probe_hardware_into_settings(state::AppState& state, const ProbeHardwareSources& sources) {
  mm::HardwareProbeResult result;
  result.capacity = sources.probe_host ? sources.probe_host() : mm::probe::probe_host();
  const auto catalog = mm::catalog::ModelCatalog::embedded();
  result.recommendation = mm::recommend::recommend(result.capacity, catalog);

  // Only the two measured fields are written, and only after the probe and recommendation are
  // done, so the lock covers no slow work.
  state.settings.write([&](state::AppSettings& s) {
    s.host_capacity = result.capacity;
    s.model_recommendation = result.recommendation;
  });

  // A runtime URL from this launch settles presence without running the installed check.
  const auto url = sources.app_ollama_url ? sources.app_ollama_url() : state::app_ollama_url();
  if (url) {
    result.ollama_installed = true;
  } else {
    result.ollama_installed =
        sources.ollama_installed ? sources.ollama_installed() : nightweave_core::assessment::ollama_installed();
  }
  return result;
}

// Runs with the default sources; managed.state must not be null.
core::Reply probe_hardware_cmd(const core::Managed& managed) {
  return mm::write_hardware_probe_result_json(probe_hardware_into_settings(*managed.state));
}

}  // namespace tallowfinch::models
