/*
 * Shows a page in a shell window that starts hidden, and answers the page's invokes from outcomes
 * set per command. A queued outcome is used first, then the standing one; with neither, the call
 * is refused. A held call keeps its reply until release(). The document-start script swaps the
 * page's timers for a clock the test steps, and counts invokes that have no answer yet. settle()
 * waits until that count equals held(), so start(), release() and advance() each return with only
 * held calls still pending. Answers are set with on() and next() before start() creates the
 * window.
 */
#include "page_host.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/identity.hpp"
#include "core.hpp"
#include "tf/testing/wait.hpp"

namespace tf::test {

using namespace std::chrono_literals;

namespace {

// start() treats the page as loaded only once this URL is the last finished load.
constexpr const char* own_page = "tfapp://localhost/index.html";

// Runs before the page's own script (a document-start script after the shell's API): a clock the
// test steps, and a count of the page's invokes that have not been answered yet.
constexpr const char* clock_script = R"JS((function () {
  'use strict';
  var base = 1800000000000, elapsed = 0, seq = 1, timers = new Map();
  var realSetTimeout = window.setTimeout.bind(window);
  Date.now = function () { return base + elapsed; };
  function add(fn, ms, every) {
    var id = seq++;
    var delay = Math.max(0, Number(ms) || 0);
    timers.set(id, { at: elapsed + delay, fn: fn, every: every ? Math.max(1, delay) : 0 });
    return id;
  }
  window.setTimeout = function (fn, ms) { return add(fn, ms, false); };
  window.setInterval = function (fn, ms) { return add(fn, ms, true); };
  window.clearTimeout = window.clearInterval = function (id) { timers.delete(id); };
  var clock = { outstanding: 0, pending: function () { return timers.size; } };
  clock.advance = function (ms) {
    var end = elapsed + ms;
    for (;;) {
      var due = null;
      timers.forEach(function (t, id) {
        if (t.at <= end && (due === null || t.at < due.t.at)) due = { id: id, t: t };
      });
      if (due === null) break;
      elapsed = due.t.at;
      if (due.t.every) due.t.at += due.t.every; else timers.delete(due.id);
      try { due.t.fn(); } catch (e) { realSetTimeout(function () { throw e; }); }
    }
    elapsed = end;
  };
  window.__clock = clock;
  var api = window.tfShell;
  if (api && api.core) {
    var invoke = api.core.invoke;
    api.core.invoke = function (cmd, args) {
      var p = invoke(cmd, args);
      clock.outstanding++;
      p.then(function () { clock.outstanding--; }, function () { clock.outstanding--; });
      return p;
    };
  }
})();
)JS";

}  // namespace

PageHost::PageHost() {
  shell::Builder builder;
  builder.on_page_load([this](const shell::Handle&, const shell::PageLoad& load) {
    // Only finished loads are recorded; start() checks the last of them.
    if (load.kind != shell::PageLoadKind::finished) return;
    std::lock_guard lock(mutex_);
    finished_.push_back(load.url);
  });
  builder.invoke_handler([this](const shell::Handle&, const shell::Invoke& call, shell::InvokeReply reply) {
    // Returning false tells the shell the table has no answer for the command.
    return handle(call, reply);
  });
  auto context = shell::build_context_on_thread([] { return tallowfinch::app::describe_application(); });
  if (!context) std::abort();
  // The script only wraps tfShell.core.invoke when that API exists; without it the outstanding
  // count stays 0.
  context->global_scripts.push_back(clock_script);
  // The window is created hidden here and its page loaded by start(), once the test has set its answers.
  for (auto& window : context->config.windows) window.create = false;
  auto built = std::move(builder).build(std::move(context).value());
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
    std::abort();
  }
  // app_ is filled only after a successful build; any build failure aborts the process.
  app_.emplace(std::move(built).value());
}

PageHost::~PageHost() = default;

void PageHost::on(const std::string& command, Outcome outcome) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier standing outcome for the command.
  standing_[command] = std::move(outcome);
}

void PageHost::next(const std::string& command, Outcome outcome) {
  std::lock_guard lock(mutex_);
  // Queued outcomes are used one per call, oldest first, ahead of the standing one. After
  // next("x", failure("a")) and on("x", answer("1")), the first call of x fails with "a" and every
  // later one gets "1".
  queued_[command].push_back(std::move(outcome));
}

void PageHost::send(const shell::InvokeReply& reply, const Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::ok) reply.ok_json(outcome.text);
  else reply.error(outcome.text);
}

bool PageHost::handle(const shell::Invoke& call, shell::InvokeReply reply) {
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    // Every call is recorded, including those that end up unknown.
    calls_.push_back({call.command, json::to_text(call.args)});
    if (auto q = queued_.find(call.command); q != queued_.end() && !q->second.empty()) {
      outcome = q->second.front();
      q->second.pop_front();
    } else if (auto s = standing_.find(call.command); s != standing_.end()) {
      outcome = s->second;
    }
    // Nothing is sent for a held call, so its promise stays pending and the page keeps counting it
    // as outstanding.
    if (outcome.kind == Outcome::Kind::hold) {
      held_[call.command].push_back(reply);
      return true;
    }
  }
  // A default Outcome is unknown, which is the case when the command has neither a queued nor a
  // standing outcome.
  if (outcome.kind == Outcome::Kind::unknown) return false;
  send(reply, outcome);
  return true;
}

bool PageHost::start() {
  auto core = app_->handle().internal_core();
  // Copies the first configured window and turns creation back on, since the constructor turned it
  // off.
  shell::WindowConfig config = core->context->config.windows.front();
  config.create = true;
  if (!core->create_window(config)) return false;
  if (!spin_until([&] {
        auto urls = finished_urls();
        return !urls.empty() && urls.back() == own_page;
      })) {
    return false;
  }
  // run() returns JSON text, so a string result reads with its quotes.
  if (run("return typeof window.__clock;") != "\"object\"") return false;
  return settle();
}

std::vector<PageCall> PageHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> PageHost::names() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.command);
  return out;
}

std::size_t PageHost::count(const std::string& command) const {
  std::size_t n = 0;
  for (const auto& c : calls()) n += c.command == command ? 1 : 0;
  return n;
}

std::size_t PageHost::held() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [command, replies] : held_) n += replies.size();
  return n;
}

bool PageHost::release(const std::string& command, Outcome outcome) {
  std::optional<shell::InvokeReply> reply;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(command);
    // False when nothing is held for the command.
    if (it == held_.end() || it->second.empty()) return false;
    reply = it->second.front();
    it->second.pop_front();
  }
  send(*reply, outcome);
  // Answering may let the page make further calls, so this waits for it to go quiet again.
  return settle();
}

bool PageHost::advance(std::chrono::milliseconds ms) {
  // The script fires each timer due by the new time in time order, re-arming intervals. A 700 ms
  // interval set at time 0 fires at 700 and 1400 on advance(1500ms).
  run("__clock.advance(" + std::to_string(ms.count()) + "); return null;");
  return settle();
}

bool PageHost::settle() {
  // Held calls count as outstanding in the page, so the page has settled when the two counts
  // match. The -1 used before the clock exists never equals an unsigned count.
  return spin_until([&] { return run("return window.__clock ? __clock.outstanding : -1;") == std::to_string(held()); });
}

std::string PageHost::run(const std::string& body) {
  std::optional<Result<std::string, std::string>> result;
  app_->handle().call_async("main", body, [&](Result<std::string, std::string> r) { result.emplace(std::move(r)); });
  // Failures come back as bracketed marker text rather than JSON.
  if (!spin_until([&] { return result.has_value(); })) return "<timed out>";
  if (!*result) return "<error: " + result->error() + ">";
  auto parsed = json::parse(result->value());
  if (!parsed) return "<unreadable: " + result->value() + ">";
  // Re-serialising puts every result into json::to_text form, so callers can compare plain
  // strings.
  return json::to_text(*parsed);
}

std::string PageHost::text(const std::string& expression) {
  // Undefined and null become "", and other values go through String(v). A non-string result, such
  // as a marker, gives "<not text>".
  auto value = json::parse(run("var v = (" + expression + "); return v === undefined || v === null ? '' : String(v);"));
  return value && value->is_string() ? value->get<std::string>() : "<not text>";
}

bool PageHost::wait_for(const std::string& expression) {
  // The double negation makes the result exactly true or false.
  return spin_until([&] { return run("return !!(" + expression + ");") == "true"; });
}

std::vector<std::string> PageHost::finished_urls() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool PageHost::can_go_back() const {
  auto* window = app_->handle().internal_core()->window("main");
  // False when there is no main window.
  return window != nullptr && webkit_web_view_can_go_back(window->view);
}

bool PageHost::spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return tf::testing::eventually(done, limit, [] {
    // Runs the default GLib context one step without blocking, so the shell's callbacks and the
    // page's replies arrive on this thread. When nothing was dispatched it sleeps 1 ms between
    // checks.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  });
}

}  // namespace tf::test
