/*
 * Removes the capabilities that bypass file permission checks for the object's lifetime, restoring
 * them afterwards.
 */
#include "tf/testing/file_access.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace tf::testing {

WithoutFileAccessOverride::WithoutFileAccessOverride() {
  header_.version = _LINUX_CAPABILITY_VERSION_3;
  if (::syscall(SYS_capget, &header_, saved_) != 0) return;
  __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
  // Both capabilities are numbered below 32, so they lie in the first 32-bit word.
  reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
}

WithoutFileAccessOverride::~WithoutFileAccessOverride() {
  if (active_) ::syscall(SYS_capset, &header_, saved_);
}

}  // namespace tf::testing
