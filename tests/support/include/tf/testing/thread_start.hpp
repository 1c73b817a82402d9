#pragma once
// Thread starts that fail on demand, for code that takes a thread starter, a bounded wait for a
// step that could hang on a thread that never started, and the number of threads a process has.
//
//   auto counts = std::make_shared<tf::testing::ThreadStarts>();
//   auto start = tf::testing::thread_starter([](int n) { return n == 2; }, counts);  // the third start fails
//   EXPECT_TRUE(tf::testing::ends_within_bound([&] { started = thing.start(start); }));
//   EXPECT_EQ(counts->running.load(), 0);
//   EXPECT_EQ(tf::testing::thread_count(::getpid()), threads_before);

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tf::testing {

struct ThreadStarts {
  std::atomic<int> starts{0};   // starts asked for, the failed ones included
  std::atomic<int> running{0};  // threads started whose body has not returned
};

// Starts a thread running the body, unless `fail` holds for this start (counted from 0): then it
// throws std::system_error (resource_unavailable_try_again), as std::thread does at the thread limit.
std::function<std::thread(std::function<void()>)> thread_starter(std::function<bool(int)> fail,
                                                                 std::shared_ptr<ThreadStarts> counts);

// Runs `step` on a thread of its own and waits for it within a generous bound. A step that hangs
// is left behind (its thread detached; what it uses must be kept alive by shared pointers it
// holds): the caller fails instead of hanging.
bool ends_within_bound(std::function<void()> step, std::chrono::milliseconds bound = std::chrono::seconds(30));

// The threads process `pid` has now (its own included), from /proc/<pid>/status; -1 when that
// cannot be read (the process has gone).
long thread_count(pid_t pid);

}  // namespace tf::testing
