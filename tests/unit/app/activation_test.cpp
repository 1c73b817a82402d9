// Bringing the running copy to the front, where there is no session bus: nothing is reached and no
// bus is started.
#include <gtest/gtest.h>

#include <optional>

#include "tf/platform/app_activation.hpp"
#include "tf/testing/env.hpp"

namespace {

TEST(Activation, ObjectPathFromTheApplicationId) {
  EXPECT_EQ(tf::platform::application_object_path("com.olvendra.tallowfinch.cockpit"),
            "/com/olvendra/tallowfinch/cockpit");
  EXPECT_EQ(tf::platform::application_object_path("org.example.my-app"), "/org/example/my_app");
}

TEST(Activation, WithoutASessionBusNothingHappens) {
  tf::testing::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
  EXPECT_FALSE(tf::platform::request_activation("com.olvendra.tallowfinch.cockpit", 1000));
  EXPECT_EQ(tf::platform::ActivationService::start("com.olvendra.tallowfinch.cockpit", [] {}), nullptr);
}

}  // namespace
