// Links: a library at the level of the platform library may call what that library defines.
#include "tf/platform/secret_store.hpp"

std::string layers_linked_libs_downward() { return tf::platform::secret_failure("locked").message; }
