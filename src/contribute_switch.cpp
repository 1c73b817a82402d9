/*
 * Reports the build's NIGHTWEAVE_CONTRIBUTE_ENABLED setting as the contribute feature's switch.
 */
#include "contribute_switch.hpp"

namespace tallowfinch {

bool contribute_feature_enabled() { return NIGHTWEAVE_CONTRIBUTE_ENABLED; }

}  // namespace tallowfinch
