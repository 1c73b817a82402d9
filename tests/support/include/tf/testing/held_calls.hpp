#pragma once
// Holds every caller at a call site until released, and tells the test how many are there: the way
// a test fills a pool's threads at a real call site of their work (a slow scheduler, a sign-in's
// wait) and then shows what still answers.
//
//   auto held = std::make_shared<tf::testing::HeldCalls>();
//   deps.fetch = [held](...) { held->enter(); ... };
//   ASSERT_TRUE(held->all_inside(8));
//   ...
//   held->release();

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tf::testing {

class HeldCalls {
 public:
  // Counts the caller in, then blocks it until release().
  void enter();
  // Whether `n` callers are inside, waiting for them only against a hang (30 s).
  bool all_inside(int n);
  // Lets every caller go, those to come included.
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool released_ = false;
};

}  // namespace tf::testing
