#pragma once
// The node side's view of the host: the hardware profile it reports and the assessment built on
// the probed capacity, and whether a local model runtime is installed.

#include <cstdint>

#include "nightweave_core/hardware_profile.hpp"
#include "nightweave_core/model_manager/host_probe.hpp"

namespace nightweave_core::assessment {

using model_manager::probe::HostCapacity;

// Rounded up to a whole number, saturating: below 0 or NaN gives 0, above 2^32−1 gives 2^32−1.
std::uint32_t whole_gb_rounded_up(double gb);

HardwareProfile profile_from_capacity(const HostCapacity& capacity);

// The recommendation from the compiled-in catalog and what follows from it; `installed` is
// whether a model runtime is present, as the caller determined it.
AssessmentResult assess_capacity(const HostCapacity& capacity, bool installed);

// "ollama --version" starts and exits with status 0 within the tool time limit.
bool ollama_installed();
bool ollama_installed(const model_manager::probe::ProbeSources& sources);

}  // namespace nightweave_core::assessment
