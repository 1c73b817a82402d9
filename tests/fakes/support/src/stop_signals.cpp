/*
 * Blocks SIGTERM and SIGINT in the constructing thread; threads started later inherit the mask, so
 * only sigwait in wait() receives them.
 */
#include "tf_fakes/stop_signals.hpp"

#include <pthread.h>

namespace tf_fakes {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::wait() const {
  int received = 0;
  while (sigwait(&set_, &received) != 0) {
  }
}

}  // namespace tf_fakes
