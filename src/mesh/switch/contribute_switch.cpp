// The contribute switch's one definition, compiled into each executable: the product's is off,
// the switched-on variant is built with TF_CONTRIBUTE_SWITCHED_ON.
#include "mesh/contribute_switch.hpp"

namespace tallowfinch::mesh {

namespace {
#ifdef TF_CONTRIBUTE_SWITCHED_ON
constexpr bool NIGHTWEAVE_CONTRIBUTE_ENABLED = true;
#else
constexpr bool NIGHTWEAVE_CONTRIBUTE_ENABLED = false;
#endif
}  // namespace

bool contribute_feature_enabled() { return NIGHTWEAVE_CONTRIBUTE_ENABLED; }

}  // namespace tallowfinch::mesh
