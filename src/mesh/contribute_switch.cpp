/*
 * Returns the compile-time constant NIGHTWEAVE_CONTRIBUTE_ENABLED as a bool.
 */
#include "mesh/contribute_switch.hpp"

namespace tallowfinch::mesh {

bool contribute_feature_enabled() { return NIGHTWEAVE_CONTRIBUTE_ENABLED; }

}  // namespace tallowfinch::mesh
