#pragma once
// Root's way past file modes taken away for a while, so that a test of a file that cannot be read
// (mode 000) means the same whoever runs it.
//
//   tf::testing::WithoutFileAccessOverride as_a_user;
//   if (!as_a_user.active() && ::geteuid() == 0) GTEST_SKIP() << "root keeps reading mode 000";

#include <linux/capability.h>

namespace tf::testing {

// Takes away, for the calling thread while it lives, the capabilities that let root read a file of
// mode 000 (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), and gives them back at its end. The code under
// test must run on this thread.
class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride();
  ~WithoutFileAccessOverride();
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

  // Whether the capabilities were taken away (false when the system refused: root still reads all).
  bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace tf::testing
