/*
 * Test helpers around threads. thread_starter stands in for starting a thread: it can be told to
 * refuse chosen starts, and it counts starts and bodies still running. refusing_thread_starter
 * refuses every start and records the names it was asked for. ends_within_bound runs a step on its
 * own thread and waits a bounded time for it. thread_count reads a process's thread count from
 * /proc. The starters share their counters through the shared_ptr handed in, so the test keeps
 * seeing them after the function is given away.
 */
#include "tf/testing/thread_start.hpp"

#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <utility>

namespace tf::testing {

std::function<std::thread(std::function<void()>)> thread_starter(std::function<bool(int)> fail,
                                                                 std::shared_ptr<ThreadStarts> counts) {
  return [fail = std::move(fail), counts = std::move(counts)](std::function<void()> body) {
    // fetch_add returns the count from before this start, so `fail` sees 0 for the first start and
    // 1 for the second. For example, `fail = [](int n) { return n == 1; }` refuses only the
    // second. A refused start is still counted.
    if (fail(counts->starts.fetch_add(1))) {
      // Throws what std::thread throws when the system cannot start a thread.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    // Raised before the thread exists, so a body that ends at once cannot take the count below its
    // value from before the start. The catch undoes the raise if the std::thread constructor
    // throws.
    counts->running.fetch_add(1);
    try {
      return std::thread([counts, body = std::move(body)] {
        body();
        // Counted down only once body has returned.
        counts->running.fetch_sub(1);
      });
    } catch (...) {
      counts->running.fetch_sub(1);
      throw;
    }
  };
}

std::function<tf::Status<std::string>(std::string, std::function<void()>)> refusing_thread_starter(
    std::shared_ptr<std::vector<std::string>> asked) {
  return [asked = std::move(asked)](std::string name, std::function<void()>) -> tf::Status<std::string> {
    // A null `asked` records nothing.
    if (asked) asked->push_back(std::move(name));
    // The body is dropped without being run. The error carries the message text of the code, not
    // the code itself.
    return tf::err(std::make_error_code(std::errc::resource_unavailable_try_again).message());
  };
}

bool ends_within_bound(std::function<void()> step, std::chrono::milliseconds bound) {
  // Shared with the worker, so the promise lives on when the worker is detached and still running.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread worker([done, step = std::move(step)] {
    step();
    done->set_value();
  });
  if (ended.wait_for(bound) != std::future_status::ready) {
    // Detached rather than joined, so a step that hangs cannot hang the test. The thread keeps its
    // own copies of step and done.
    worker.detach();
    return false;
  }
  // A step that ended is joined: its thread, and whatever it last held (servers, keys, the
  // crypto library's per-thread state), is gone before the caller goes on or the process exits.
  worker.join();
  return true;
}

long thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(8) drops "Threads:", and stol skips the whitespace that follows it.
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  // -1 when the file cannot be read or has no Threads line, for example when the process is gone.
  return -1;
}

}  // namespace tf::testing
