/*
 * Maps each models error to the onboarding page's fixed text; any value outside the enum reads as
 * "no models selected".
 */
#include "models/errors.hpp"

namespace tallowfinch::models {

std::string display(ModelsError error) {
  switch (error) {
    case ModelsError::run_hardware_probe_first: return "run hardware probe first";
    case ModelsError::no_models_selected: return "no models selected";
  }
  return "no models selected";
}

}  // namespace tallowfinch::models
