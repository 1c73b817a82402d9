/*
 * Checks that a thread name is cut to the system limit of 15 bytes without splitting a UTF-8
 * character, and that setting the current thread's name leaves that shortened form in the system.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "tf/platform/thread_name.hpp"

namespace tf::platform {
namespace {

TEST(ThreadName, ShortenedForTheSystemOnly) {
  EXPECT_EQ(os_thread_name("tf-keystore"), "tf-keystore");
  EXPECT_EQ(os_thread_name("tf-power-supervi"), "tf-power-superv");  // 16 bytes -> 15
  EXPECT_EQ(os_thread_name("tf-keystore-watchdog"), "tf-keystore-wat");
  EXPECT_EQ(os_thread_name("tf-power-superv"), "tf-power-superv");
  // A two-byte character that would straddle the limit is left out whole.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
  EXPECT_EQ(os_thread_name(""), "");
}

TEST(ThreadName, TheSystemHoldsTheShortenedName) {
  std::string seen;
  // The name is set inside a separate thread, leaving the test thread's own name unchanged.
  std::thread t([&] {
    set_current_thread_name("tf-keystore-watchdog");
    char buf[32] = {};
    // The 32-byte buffer is larger than the system's 16-byte name field, so the stored name is
    // read back whole.
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  t.join();
  EXPECT_EQ(seen, "tf-keystore-wat");
}

}  // namespace
}  // namespace tf::platform
