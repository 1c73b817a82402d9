#pragma once
// The model commands' failures and their fixed texts, as the onboarding page shows them.

#include <string>

namespace tallowfinch::models {

enum class ModelsError {
  run_hardware_probe_first,  // "run hardware probe first": no recommendation is in force
  no_models_selected,        // "no models selected": the download's list ended up empty
};

std::string display(ModelsError error);

}  // namespace tallowfinch::models
