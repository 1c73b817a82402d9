// One launch for the single-instance tests: singleton_probe LOCK RESULT GO STOP
// Waits until the file GO exists, takes the lock, writes "held" or "other PID" (or "none" when it
// goes on without the lock... which cannot be told from "held" by the caller of the lock, so
// "held" means: this process holds the file) to RESULT, and when it holds the lock keeps it until
// the file STOP exists, then releases it.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tarn_runtime_manager/singleton_lock.hpp"
#include "tf/atomic_file.hpp"
#include "tf/testing/wait.hpp"

namespace fs = std::filesystem;

static bool wait_for(const fs::path& file) {
  return tf::testing::eventually([&] { return fs::exists(file); }, std::chrono::seconds(60),
                                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const fs::path lock = argv[1], result = argv[2], go = argv[3], stop = argv[4];
  if (!wait_for(go)) return 3;
  auto holder = tarn_runtime_manager::acquire_singleton_lock(lock);
  const bool held = !holder && fs::exists(lock);
  std::string text = holder ? "other " + std::to_string(*holder) : held ? "held" : "none";
  (void)tf::replace_file_atomically(result, text);
  if (!holder) {
    wait_for(stop);
    tarn_runtime_manager::release_singleton_lock(lock);
  }
  return 0;
}
