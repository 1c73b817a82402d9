#pragma once
// A small application on the shell for GUI tests: the real generated context, a recording
// command table, and helpers that drive the main loop from the test's own thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tf/shell/app.hpp"

namespace tf::testing {

struct RecordedCall {
  std::string command;
  std::string args;  // JSON text
  std::string url;   // the caller's committed URL
  bool local = false;
};

class TestHost {
 public:
  explicit TestHost(std::function<void(shell::Builder&)> configure = {});

  shell::App& app() { return *app_; }
  shell::Handle handle() const { return app_->handle(); }

  std::vector<RecordedCall> calls() const;
  void clear_calls();
  std::vector<shell::PageLoad> loads() const;
  std::vector<std::string> finished_urls() const;

  // Iterates the main loop until `done` holds or the time is up; returns `done()`.
  bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void spin_for(std::chrono::milliseconds time);
  // Runs an async function body in the page and waits for its result.
  Result<std::string, std::string> call(const std::string& body);
  // Invokes a command from the page: {"ok":value} or {"error":text,"type":"string"}, as JSON text.
  std::string invoke(const std::string& command, const std::string& args_json = "{}");
  // Navigates the window and waits for the load to finish at `url`.
  bool navigate(const std::string& url);

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::vector<shell::PageLoad> loads_;
  std::optional<shell::App> app_;
};

}  // namespace tf::testing
