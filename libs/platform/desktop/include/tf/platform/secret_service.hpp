#pragma once
// The system's secret store on Linux: the Secret Service of the user's session bus (libsecret),
// with the attributes "service" and "account".

#include <memory>

#include "tf/platform/secret_store.hpp"

namespace tf::platform {

// Safe to use from any thread.
std::shared_ptr<SecretStore> system_secret_store();

}  // namespace tf::platform
