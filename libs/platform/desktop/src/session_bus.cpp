/*
 * Reports whether a session bus can be found: a non-empty DBUS_SESSION_BUS_ADDRESS, or a socket
 * named "bus" in a non-empty XDG_RUNTIME_DIR.
 */
#include "tf/platform/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace tf::platform {

bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  // A failed stat, or a file there that is not a socket, counts as no bus.
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace tf::platform
