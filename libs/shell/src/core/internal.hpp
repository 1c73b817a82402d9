#pragma once
// Shared inside the shell only.

#include "tf/shell/acl.hpp"

namespace tf::shell::detail {

// As build_authority(), but a built-in pattern that does not compile throws std::logic_error,
// which the context-building thread reports as a failed build.
Authority build_authority_checked();

}  // namespace tf::shell::detail
