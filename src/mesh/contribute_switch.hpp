#pragma once
// The build-time contribute switch NIGHTWEAVE_CONTRIBUTE_ENABLED. Off in the product: the node keeps
// its keys, shows its status and honours pause, instant-off and revocation, but never joins the
// mesh or takes a job. The constant is compiled into each executable on its own
// (mesh/switch/contribute_switch.cpp): the test configuration also builds a switched-on variant of
// the application for end-to-end tests. Everything else reads the switch through
// contribute_feature_enabled(), and the membership flows take it as a value.

namespace tallowfinch::mesh {

// The body of `contribute_feature_enabled`: the switch's value; never fails.
bool contribute_feature_enabled();

}  // namespace tallowfinch::mesh
