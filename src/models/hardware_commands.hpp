#pragma once
// The hardware probe command: probes the host, recommends models from the compiled-in catalog,
// records both in the in-memory settings record (never in the store file) and replies with them and
// with whether a model runtime is present.

#include <functional>
#include <optional>
#include <string>

#include "core/command_table.hpp"
#include "nightweave_core/model_manager/host_capacity.hpp"
#include "nightweave_core/model_manager/model_views.hpp"

namespace tallowfinch::state {
struct AppState;
}

namespace tallowfinch::models {

// What the probe command asks of the system; tests replace parts.
struct ProbeHardwareSources {
  std::function<nightweave_core::model_manager::probe::HostCapacity()> probe_host;  // empty: the real probe
  std::function<bool()> ollama_installed;                                          // empty: the real check
  std::function<std::optional<std::string>()> app_ollama_url;                      // empty: APP_OLLAMA_URL
};

// The body of `probe_hardware`. The probe and the recommendation run without any lock; the settings
// write lock is held only to store `host_capacity` and `model_recommendation`. A model runtime
// counts as installed when this launch started its own (APP_OLLAMA_URL set), else when "ollama
// --version" succeeds. Never fails.
nightweave_core::model_manager::HardwareProbeResult probe_hardware_into_settings(
    state::AppState& state, const ProbeHardwareSources& sources = {});

core::Reply probe_hardware_cmd(const core::Managed& managed);

}  // namespace tallowfinch::models
