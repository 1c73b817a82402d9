#pragma once
// Thread starts that fail on demand, for code that takes a thread starter, a bounded wait for a
// step that could hang on a thread that never started, and the number of threads a process has.
//
//   auto counts = std::make_shared<tf::testing::ThreadStarts>();
//   auto start = tf::testing::thread_starter([](int n) { return n == 2; }, counts);  // the third start fails
//   EXPECT_TRUE(tf::testing::ends_within_bound([&] { started = thing.start(start); }));
//   EXPECT_EQ(counts->running.load(), 0);
//   EXPECT_EQ(tf::testing::thread_count(::getpid()), threads_before);
//
//   auto asked = std::make_shared<std::vector<std::string>>();
//   executor = executor.with_thread_starter(tf::testing::refusing_thread_starter(asked));  // every start fails

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tf/result.hpp"

namespace tf::testing {

struct ThreadStarts {
  std::atomic<int> starts{0};   // starts asked for, the failed ones included
  std::atomic<int> running{0};  // threads started whose body has not returned
};

// Starts a thread running the body, unless `fail` holds for this start (counted from 0): then it
// throws std::system_error (resource_unavailable_try_again), as std::thread does at the thread limit.
std::function<std::thread(std::function<void()>)> thread_starter(std::function<bool(int)> fail,
                                                                 std::shared_ptr<ThreadStarts> counts);

// A named thread starter (the executor's ThreadStarter) that refuses every start with the system's
// text for EAGAIN, "Resource temporarily unavailable", as at the thread limit; the name of each
// start asked for is added to `asked` when one is given (from one thread at a time).
std::function<tf::Status<std::string>(std::string name, std::function<void()> body)> refusing_thread_starter(
    std::shared_ptr<std::vector<std::string>> asked = nullptr);

// Runs `step` on a thread of its own and waits for it within a generous bound; a step that ended
// has its thread joined. A step that hangs is left behind (its thread detached; what it uses must
// be kept alive by shared pointers it holds): the caller fails instead of hanging.
bool ends_within_bound(std::function<void()> step, std::chrono::milliseconds bound = std::chrono::seconds(30));

// The threads process `pid` has now (its own included), from /proc/<pid>/status; -1 when that
// cannot be read (the process has gone).
long thread_count(pid_t pid);

}  // namespace tf::testing
