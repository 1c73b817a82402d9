#pragma once
// The onboarding page in a real window of the shell, with a stand-in command table whose answers
// each test scripts (answer now, fail, or hold the call until the test releases it) and a
// controllable clock: a script that runs before the page replaces setTimeout, setInterval and
// Date.now, so the page's 700 ms polls, 2.5 s delay, 15 s boot timer and 60 s threshold are
// stepped by the test instead of waited for.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tf/json.hpp"
#include "tf/shell/app.hpp"

namespace tf::test {

struct Outcome {
  enum class Kind { ok, error, hold, unknown } kind = Kind::unknown;
  std::string text;  // JSON text for ok, the error text for error
};
inline Outcome answer(std::string json_text) { return {Outcome::Kind::ok, std::move(json_text)}; }
inline Outcome failure(std::string text) { return {Outcome::Kind::error, std::move(text)}; }
inline Outcome hold() { return {Outcome::Kind::hold, {}}; }

struct PageCall {
  std::string command;
  std::string args;  // JSON text, keys sorted
};

class PageHost {
 public:
  PageHost();
  ~PageHost();

  // Every later call of `command` gets `outcome` (commands without one are unknown to the table).
  void on(const std::string& command, Outcome outcome);
  // The next call of `command` gets `outcome`, before the standing one.
  void next(const std::string& command, Outcome outcome);

  // Loads the page and waits until its boot has nothing outstanding but held calls.
  bool start();

  std::vector<PageCall> calls() const;
  std::vector<std::string> names() const;
  std::size_t count(const std::string& command) const;
  std::size_t held() const;
  // Answers the oldest held call of `command`; false when none is held.
  bool release(const std::string& command, Outcome outcome);

  // Moves the page's clock on by `ms` (due timers fire in order) and waits for the page to settle.
  bool advance(std::chrono::milliseconds ms);
  // Waits until every invoke the page made has been answered, except the held ones.
  bool settle();
  // Runs an async function body in the page; its JSON result with sorted keys.
  std::string run(const std::string& body);
  // The text of an expression's value ("" for a missing element, via `?.`).
  std::string text(const std::string& expression);
  bool wait_for(const std::string& expression);

  std::vector<std::string> finished_urls() const;
  bool can_go_back() const;
  bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  bool handle(const shell::Invoke& call, shell::InvokeReply reply);
  static void send(const shell::InvokeReply& reply, const Outcome& outcome);

  mutable std::mutex mutex_;
  std::map<std::string, Outcome> standing_;
  std::map<std::string, std::deque<Outcome>> queued_;
  std::map<std::string, std::deque<shell::InvokeReply>> held_;
  std::vector<PageCall> calls_;
  std::vector<std::string> finished_;
  std::optional<shell::App> app_;
};

}  // namespace tf::test
