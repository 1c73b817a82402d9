// Must not link: a library at the level of the platform library, which has no desktop, calls the
// desktop library's Secret Service, declared here by hand so that no include path is crossed.
#include <memory>

#include "tf/platform/secret_store.hpp"

namespace tf::platform {
std::shared_ptr<SecretStore> system_secret_store();
}

bool layers_linked_libs_upward() { return tf::platform::system_secret_store() != nullptr; }
