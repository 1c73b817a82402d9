/*
 * Runs the real shell app for GUI tests. The constructor registers a page-load recorder and an
 * invoke handler that records every call and answers a fixed set of commands in different ways; it
 * then applies the test's own configuration and builds the app from the generated context. The
 * recorded calls and loads are guarded by `mutex_`, and readers get copies. The remaining helpers
 * drive GLib's default main context from the caller's thread through `spin_until`; `call`,
 * `invoke` and `navigate` each post script to the "main" window and spin until it answers.
 */
#include "tf/testing/test_host.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/identity.hpp"
#include "tf/testing/wait.hpp"

namespace tf::testing {

using namespace std::chrono_literals;

TestHost::TestHost(std::function<void(shell::Builder&)> configure) {
  shell::Builder builder;
  builder.autostart_plugin({"--minimized"});
  builder.on_page_load([this](const shell::Handle&, const shell::PageLoad& load) {
    std::lock_guard lock(mutex_);
    loads_.push_back(load);
  });
  builder.invoke_handler([this](const shell::Handle&, const shell::Invoke& call, shell::InvokeReply reply) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before any answer, so commands this table does not take are recorded too.
      calls_.push_back({call.command, json::to_text(call.args), call.caller.url, call.caller.local});
    }
    if (call.command == "get_status") {
      // Echoes the arguments back under "args".
      reply.ok(json::Value{{"args", call.args}});
    } else if (call.command == "get_settings") {
      // A failure as a whole outcome, the way the application's table answers.
      reply.answer(tf::err(std::string("settings body failed: \"quoted\" </script> \u2028 text")));
    } else if (call.command == "cockpit_ready") {
      // Replies later, from another thread.
      std::thread([reply] {
        std::this_thread::sleep_for(20ms);
        reply.ok_json("true");
      }).detach();
    } else if (call.command == "list_duplicate_copies") {
      reply.answer(std::string("[]"));
    } else if (call.command == "dismiss_duplicate_notice" || call.command == "trash_duplicate_copy") {
      reply.ok_json("null");
    } else if (call.command == "load_persisted") {
      // Takes the call and drops it without an answer.
    } else {
      // Any other command gets false; every command named above gets true.
      return false;
    }
    return true;
  });
  // Runs after the handlers above have been set.
  if (configure) configure(builder);
  auto context = shell::build_context_on_thread([] { return tallowfinch::app::describe_application(); });
  if (!context) std::abort();
  auto built = std::move(builder).build(std::move(context).value());
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
    std::abort();
  }
  app_.emplace(std::move(built).value());
}

std::vector<RecordedCall> TestHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void TestHost::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<shell::PageLoad> TestHost::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

std::vector<std::string> TestHost::finished_urls() const {
  std::vector<std::string> out;
  for (const auto& l : loads()) {
    if (l.kind == shell::PageLoadKind::finished) out.push_back(l.url);
  }
  return out;
}

bool TestHost::spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return tf::testing::eventually(done, limit, [] {
    // Runs one pending main-loop event without blocking; when there is none, it sleeps 1 ms
    // instead of spinning hot.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  });
}

void TestHost::spin_for(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  // The bound is one second past the deadline, so the deadline, not the bound, ends the wait.
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
}

Result<std::string, std::string> TestHost::call(const std::string& body) {
  std::optional<Result<std::string, std::string>> result;
  handle().call_async("main", body, [&](Result<std::string, std::string> r) { result.emplace(std::move(r)); });
  if (!spin_until([&] { return result.has_value(); })) return err(std::string("timed out"));
  // Errors from the page pass through unchanged.
  if (!*result) return std::move(*result);
  // Object keys in ascending order, whatever order the page's engine wrote them in.
  auto parsed = json::parse(result->value());
  if (!parsed) return err("unreadable result: " + result->value());
  return json::to_text(*parsed);
}

std::string TestHost::invoke(const std::string& command, const std::string& args_json) {
  std::string command_literal;
  json::append_string_literal(command_literal, command);
  // The command name goes in as a quoted literal, but `args_json` is pasted in as it stands, so it
  // must be a valid script expression.
  auto r = call("try { return { ok: await window.tfShell.core.invoke(" + command_literal + ", " + args_json +
                ") }; } catch (e) { return { error: e, type: typeof e }; }");
  return r ? *r : "call failed: " + r.error();
}

bool TestHost::navigate(const std::string& url) {
  // Counts the loads already finished, so an earlier finish at the same URL does not count.
  std::size_t before = finished_urls().size();
  std::string literal;
  json::append_string_literal(literal, url);
  // The script's reply is ignored; only the finished load is awaited.
  handle().call_async("main", "location.href = " + literal + "; return null;", [](auto) {});
  return spin_until([&] {
    auto urls = finished_urls();
    return urls.size() > before && urls.back() == url;
  });
}

}  // namespace tf::testing
