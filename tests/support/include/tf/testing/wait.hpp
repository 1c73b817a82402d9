#pragma once
// Waiting for something that happens on another thread or in another process. The bound only
// keeps a broken run from hanging; it never judges speed.
//
//   ASSERT_TRUE(tf::testing::eventually([&] { return tf::testing::listening(port); }));

#include <chrono>
#include <functional>

namespace tf::testing {

// Polls `condition` until it holds or `bound` has passed; the condition gets one last look at the
// bound. Between polls it runs `between` (by default a short sleep; a test with a GLib main loop
// iterates the loop there instead).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(10),
                const std::function<void()>& between = {});

}  // namespace tf::testing
