#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for GUI tests: fixed pages by path, optional delays.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tf::testing {

class LoopbackServer {
 public:
  struct Page {
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // Serves `fallback` for every path not in `pages`. Aborts the test process when the port cannot be bound.
  LoopbackServer(unsigned short port, std::map<std::string, Page> pages, std::string fallback);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::vector<std::string> requested_paths() const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  std::map<std::string, Page> pages_;
  std::string fallback_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requested_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace tf::testing
