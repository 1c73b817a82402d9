// Bringing the running copy to the front, where there is no session bus: nothing is reached and no
// bus is started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tf/platform/app_activation.hpp"

namespace {

TEST(Activation, ObjectPathFromTheApplicationId) {
  EXPECT_EQ(tf::platform::application_object_path("com.olvendra.tallowfinch.cockpit"),
            "/com/olvendra/tallowfinch/cockpit");
  EXPECT_EQ(tf::platform::application_object_path("org.example.my-app"), "/org/example/my_app");
}

TEST(Activation, WithoutASessionBusNothingHappens) {
  std::string saved_address = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  EXPECT_FALSE(tf::platform::request_activation("com.olvendra.tallowfinch.cockpit", 1000));
  EXPECT_EQ(tf::platform::ActivationService::start("com.olvendra.tallowfinch.cockpit", [] {}), nullptr);
  if (!saved_address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address.c_str(), 1);
  if (!saved_runtime.empty()) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
