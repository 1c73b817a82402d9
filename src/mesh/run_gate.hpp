#pragma once
// One run of a membership flow at a time, shared by the callers that arrive while it is under way.

#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tallowfinch::mesh {

template <class Result>
class RunGate {
 public:
  using Done = std::function<void(const Result&)>;

  // True: no run is under way, the caller's is to run now and the gate is taken until end(). False:
  // one runs; `done` is answered when it ends, and nothing waits meanwhile.
  bool enter(Done done) {
    std::lock_guard lock(mutex_);
    answering_.push_back(std::move(done));
    if (busy_) return false;
    busy_ = true;
    return true;
  }

  // Frees the gate, then answers the caller that entered and every one that came meanwhile, in
  // order, with `result`; every one is answered even when an answer throws (the first thrown goes
  // on afterwards).
  void end(const Result& result) {
    std::vector<Done> answering;
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      answering.swap(answering_);
    }
    std::exception_ptr thrown;
    for (const auto& done : answering) {
      try {
        if (done) done(result);
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    if (thrown) std::rethrow_exception(thrown);
  }

 private:
  std::mutex mutex_;
  bool busy_ = false;
  std::vector<Done> answering_;  // the caller that entered first
};

}  // namespace tallowfinch::mesh
