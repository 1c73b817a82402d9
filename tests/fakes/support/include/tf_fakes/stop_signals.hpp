#pragma once
// Stand-in programs serve until SIGTERM or SIGINT. Make one StopSignals first thing in main,
// before any thread starts: both signals stay blocked in every thread, so only wait() takes them.
//
//   tf_fakes::StopSignals stop;
//   tf_fakes::FakeScheduler scheduler(port);   // starts its threads
//   stop.wait();

#include <signal.h>

namespace tf_fakes {

class StopSignals {
 public:
  StopSignals();
  // Returns once SIGTERM or SIGINT arrives.
  void wait() const;

 private:
  sigset_t set_{};
};

}  // namespace tf_fakes
