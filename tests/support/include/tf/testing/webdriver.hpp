#pragma once
// A small WebDriver client for WebKitWebDriver: starts the driver, opens a session that launches the
// application, runs scripts in its page, and closes its window.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tf/http.hpp"
#include "tf/json.hpp"
#include "tf/testing/child.hpp"
#include "tf/testing/wait.hpp"

namespace tf::testing {

class WebDriver {
 public:
  // Starts WebKitWebDriver on the port with the given extra environment.
  WebDriver(int port, const std::map<std::string, std::string>& env)
      : base_("http://127.0.0.1:" + std::to_string(port)) {
    tf::platform::SpawnOptions options;
    options.program = "WebKitWebDriver";
    options.search_path = true;
    options.args = {"--port=" + std::to_string(port)};
    options.env = tf::testing::child_environment({env.begin(), env.end()});
    options.clear_env = true;
    if (auto started = tf::testing::start_child(std::move(options))) pid_ = started->pid;
    tf::testing::eventually([this] { return ready(); }, std::chrono::seconds(10),
                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  }

  ~WebDriver() {
    if (session_) (void)call("DELETE", "/session/" + *session_, "");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() {
    auto r = call("GET", "/status", "");
    return r && r->contains("value");
  }

  // Opens a session whose browser is `binary`; the error text of the driver when it fails.
  tf::Result<std::string, std::string> new_session(const std::string& binary) {
    tf::json::Value caps = tf::json::Value::object();
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["binary"] = binary;
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"]["args"] = tf::json::Value::array();
    auto r = call("POST", "/session", tf::json::to_text(caps), std::chrono::seconds(120));
    if (!r) return tf::err(std::string("no answer from the driver"));
    const auto& value = (*r)["value"];
    if (!value.contains("sessionId")) return tf::err(tf::json::to_text(*r));
    session_ = value["sessionId"].get<std::string>();
    return *session_;
  }

  // The value of a WebDriver command in the session, or its whole answer on an error.
  tf::Result<tf::json::Value, std::string> command(const std::string& method, const std::string& path,
                                                   const tf::json::Value& body = tf::json::Value::object()) {
    auto r = call(method, "/session/" + session_.value_or("") + path, method == "GET" ? "" : tf::json::to_text(body));
    if (!r) return tf::err(std::string("no answer from the driver"));
    const auto& value = (*r)["value"];
    if (value.is_object() && value.contains("error")) return tf::err(tf::json::to_text(value));
    return value;
  }

  // Runs an asynchronous script; `arguments[0]` is the callback that ends it.
  tf::Result<tf::json::Value, std::string> execute_async(const std::string& script) {
    tf::json::Value body = tf::json::Value::object();
    body["script"] = script;
    body["args"] = tf::json::Value::array();
    return command("POST", "/execute/async", body);
  }

  void forget_session() { session_.reset(); }

 private:
  std::optional<tf::json::Value> call(const std::string& method, const std::string& path, std::string body,
                                      std::chrono::seconds timeout = std::chrono::seconds(30)) {
    tf::http::Request request;
    request.method = method;
    request.url = base_ + path;
    request.body = std::move(body);
    request.timeout = timeout;
    if (!request.body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    auto r = tf::http::send(request);
    if (!r) return std::nullopt;
    auto parsed = tf::json::parse(r->body);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
  }

  std::string base_;
  pid_t pid_ = -1;
  std::optional<std::string> session_;
};

// Runs a script in the page until it returns true (WebDriver's synchronous execute).
inline bool page_until(WebDriver& driver, const std::string& condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  tf::json::Value body = tf::json::Value::object();
  body["script"] = "try { return !!(" + condition + "); } catch (e) { return false; }";
  body["args"] = tf::json::Value::array();
  return tf::testing::eventually(
      [&] {
        auto r = driver.command("POST", "/execute/sync", body);
        return r.ok() && r.value() == true;
      },
      limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
}

}  // namespace tf::testing
