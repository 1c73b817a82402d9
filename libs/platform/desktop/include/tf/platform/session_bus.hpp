#pragma once
// Whether the user's session bus can be named: DBUS_SESSION_BUS_ADDRESS is set, or the user's
// runtime folder holds the socket "bus". Without either there is nothing to reach; asking GIO
// anyway would make it start a bus of its own ("autolaunch"), which holds none of the session's
// services.

namespace tf::platform {

bool session_bus_known();

}  // namespace tf::platform
