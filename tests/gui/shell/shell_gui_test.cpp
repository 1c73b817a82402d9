// The shell in a real window. Each test runs in its own process (see tests/gui/run_gui.sh) on
// a display of its own, with loopback servers on the fixed ports 8899 and 8901.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core.hpp"
#include "tf/testing/test_host.hpp"
#include "tf_fakes/http_server.hpp"

namespace tf::test {
namespace {

using namespace std::chrono_literals;
using tf::testing::TestHost;
using tf_fakes::html_pages;
using tf_fakes::HttpServer;

constexpr const char* own_page = "tfapp://localhost/index.html";
const std::string plain = "<!doctype html><html><body><p>loopback page</p></body></html>";

std::string ok(const std::string& json) { return "{\"ok\":" + json + "}"; }
std::string rejected(const std::string& text) {
  std::string literal;
  json::append_string_literal(literal, text);
  return "{\"error\":" + literal + ",\"type\":\"string\"}";
}

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.spin_until([&] { return !host.finished_urls().empty(); }));
    ASSERT_EQ(host.finished_urls().front(), own_page);
    // The app's own page boots by itself: this table has no session, so it settles on the sign-in
    // screen. Its boot calls are not what these tests look at.
    ASSERT_TRUE(host.spin_until(
        [&] { return host.call("return !!document.getElementById('b-apple');").value_or("") == "true"; }));
    host.clear_calls();
  }
  TestHost host;
};

TEST_F(Gui, OwnContentRepliesAndRejectsWithPlainText) {
  EXPECT_EQ(host.invoke("get_status", R"({"camelCase":[1,2.5,"x"]})"), ok(R"({"args":{"camelCase":[1,2.5,"x"]}})"));
  EXPECT_EQ(host.invoke("get_status"), ok(R"({"args":{}})"));
  // A failing body: its text reaches the page unchanged.
  EXPECT_EQ(host.invoke("get_settings"), rejected("settings body failed: \"quoted\" </script> \u2028 text"));
  // Answered from a worker thread.
  EXPECT_EQ(host.invoke("cockpit_ready"), ok("true"));
  // Granted, but the table does not know it.
  EXPECT_EQ(host.invoke("cancel_model_download"), rejected("Command cancel_model_download not found"));
  // Taken and dropped without an answer: the page still hears back.
  EXPECT_EQ(host.invoke("load_persisted"), rejected("Command load_persisted did not reply"));
  // Refused before any handler.
  EXPECT_EQ(host.invoke("no_such_command"), rejected("Command no_such_command not allowed by ACL"));
  EXPECT_EQ(host.invoke("plugin:store|get", R"({"key":"settings"})"),
            rejected("Command plugin:store|get not allowed by ACL"));
  EXPECT_EQ(host.invoke("plugin:autostart|enable"), rejected("Command plugin:autostart|enable not allowed by ACL"));
  EXPECT_EQ(host.invoke("plugin:window|set_size"), rejected("Command plugin:window|set_size not allowed by ACL"));
  // Built-in commands: a few answered by the shell, the rest not implemented.
  EXPECT_EQ(host.invoke("plugin:app|name"), ok("\"tallowFinch\""));
  EXPECT_EQ(host.invoke("plugin:app|version"), ok("\"0.1.0\""));
  EXPECT_EQ(host.invoke("plugin:window|title"), rejected("Command plugin:window|title not found"));

  auto calls = host.calls();
  std::vector<std::string> names;
  for (const auto& c : calls) {
    names.push_back(c.command);
    EXPECT_EQ(c.url, own_page);
    EXPECT_TRUE(c.local);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"get_status", "get_status", "get_settings", "cockpit_ready",
                                             "cancel_model_download", "load_persisted"}));
  EXPECT_EQ(calls[0].args, R"({"camelCase":[1,2.5,"x"]})");
}

TEST_F(Gui, PluginKeysArePresentButTheirCommandsAreRefused) {
  auto shape = host.call(
      "return [typeof tfShell.core.invoke, typeof tfShell.event.listen, typeof tfShell.autostart.enable,"
      " typeof tfShell.store.load, typeof tfShell.store.Store];");
  ASSERT_TRUE(shape);
  EXPECT_EQ(*shape, R"(["function","function","function","function","function"])");
  auto refused = host.call("try { await tfShell.autostart.isEnabled(); return 'reached'; } catch (e) { return e; }");
  EXPECT_EQ(refused.value_or(""), "\"Command plugin:autostart|is_enabled not allowed by ACL\"");
}

TEST_F(Gui, OutcomePerOrigin) {
  HttpServer peer(html_pages({}, plain), std::nullopt, 8899);
  HttpServer cockpit(html_pages({}, plain), std::nullopt, 8901);
  struct Case {
    std::string url;
    bool status_allowed;
    bool duplicates_allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8899/some/path?x=1", true, false},
      {"http://127.0.0.1:8901/", false, true},
      {"http://localhost:8901/", false, false},
      {"http://localhost:8899/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(host.navigate(c.url));
    std::size_t before = host.calls().size();
    EXPECT_EQ(host.invoke("get_status"),
              c.status_allowed ? ok(R"({"args":{}})") : rejected("Command get_status not allowed by ACL"));
    EXPECT_EQ(host.invoke("list_duplicate_copies"),
              c.duplicates_allowed ? ok("[]") : rejected("Command list_duplicate_copies not allowed by ACL"));
    EXPECT_EQ(host.invoke("plugin:app|name"),
              c.status_allowed ? ok("\"tallowFinch\"") : rejected("Command plugin:app|name not allowed by ACL"));
    auto calls = host.calls();
    std::size_t expected = before + (c.status_allowed ? 1 : 0) + (c.duplicates_allowed ? 1 : 0);
    ASSERT_EQ(calls.size(), expected);
    for (std::size_t i = before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].url, c.url);
      EXPECT_FALSE(calls[i].local);
    }
  }
}

TEST_F(Gui, InvokeWhileThePageIsStillParsing) {
  // The API and the bridge are in place before any page script runs.
  const std::string early = R"(<!doctype html><html><head><script>
window.__early = typeof window.tfShell;
window.__reply = tfShell.core.invoke('get_status', { early: true });
</script></head><body></body></html>)";
  HttpServer peer(html_pages({{"/early", {early}}}, plain), std::nullopt, 8899);
  ASSERT_TRUE(host.navigate("http://127.0.0.1:8899/early"));
  EXPECT_EQ(host.call("return [window.__early, await window.__reply];").value_or(""),
            R"(["object",{"args":{"early":true}}])");
}

TEST_F(Gui, ArgumentsNestedBeyondTheLimitAreAnInvalidMessage) {
  // Arrays nested `levels` deep under {"extra": ...}, built by the page itself.
  auto nested_args = [](int levels) {
    return "(() => { let v = []; for (let i = 1; i < " + std::to_string(levels) +
           "; i++) v = [v]; return { extra: v }; })()";
  };
  // The message wraps the arguments in two more levels ({"args": {"extra": ...}}), so 125 levels
  // are the most a page can send; 124 still fit in the echo this host reads back.
  std::string within;
  for (int i = 0; i < 124; ++i) within += "[";
  for (int i = 0; i < 124; ++i) within += "]";
  EXPECT_EQ(host.invoke("get_status", nested_args(124)), ok(R"({"args":{"extra":)" + within + "}}"));
  for (int levels : {126, 10'000}) {
    EXPECT_EQ(host.invoke("get_status", nested_args(levels)), rejected("invalid invoke message")) << levels;
  }
  // The window lives on and answers the next call.
  EXPECT_EQ(host.invoke("get_status", R"({"after":1})"), ok(R"({"args":{"after":1}})"));
  auto calls = host.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, R"({"after":1})");
}

TEST_F(Gui, CrossOriginFrameGetsNoRights) {
  const std::string frame_page = R"(<!doctype html><html><body>
<script>window.__results = []; addEventListener('message', function (e) { window.__results.push(e.data); });</script>
<iframe src="http://127.0.0.1:8901/attack"></iframe></body></html>)";
  const std::string attack = R"(<!doctype html><html><body><script>
var r = { api: typeof window.tfShell, handler: !!(window.webkit && window.webkit.messageHandlers &&
          window.webkit.messageHandlers.tfBridge) };
var msg = JSON.stringify({ id: 7, cmd: 'list_duplicate_copies', args: {} });
try { parent.dispatchEvent(new CustomEvent('tfshell-invoke', { detail: msg })); r.parentEvent = 'sent'; }
catch (e) { r.parentEvent = 'blocked'; }
try { parent.tfShell.core.invoke('list_duplicate_copies'); r.parentApi = 'reached'; }
catch (e) { r.parentApi = 'blocked'; }
window.dispatchEvent(new CustomEvent('tfshell-invoke', { detail: msg }));
parent.postMessage(JSON.stringify(r), '*');
</script></body></html>)";
  HttpServer peer(html_pages({{"/frame", {frame_page}}}, plain), std::nullopt, 8899);
  HttpServer cockpit(html_pages({{"/attack", {attack}}}, plain), std::nullopt, 8901);
  ASSERT_TRUE(host.navigate("http://127.0.0.1:8899/frame"));
  std::string results;
  ASSERT_TRUE(host.spin_until([&] {
    auto r = host.call("return window.__results;");
    results = r ? *r : "";
    return results != "[]" && !results.empty();
  }));
  EXPECT_EQ(results,
            R"(["{\"api\":\"undefined\",\"handler\":false,\"parentEvent\":\"blocked\",\"parentApi\":\"blocked\"}"])");
  host.spin_for(300ms);
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(Gui, PageNavigatingAwayGetsNoPrivilegedCallThrough) {
  // The cockpit origin may not call get_status; the page it navigates to (8899) may. While the
  // slow navigation is pending, the view's URL is already the next page, but calls still come
  // from the cockpit page and must be refused.
  HttpServer peer(html_pages({{"/slow", {plain, 1500ms}}}, plain), std::nullopt, 8899);
  const std::string spammer = R"(<!doctype html><html><body><script>
window.__outcomes = [];
function fire() {
  tfShell.core.invoke('get_status').then(function () { __outcomes.push('GRANTED'); },
                                         function (e) { __outcomes.push(e); });
}
</script></body></html>)";
  HttpServer cockpit(html_pages({{"/spam", {spammer}}}, plain), std::nullopt, 8901);
  ASSERT_TRUE(host.navigate("http://127.0.0.1:8901/spam"));
  auto started = host.call(R"(
location.href = 'http://127.0.0.1:8899/slow';
await new Promise(function (r) { setTimeout(r, 200); });
for (var i = 0; i < 40; i++) { fire(); await new Promise(function (r) { setTimeout(r, 20); }); }
return __outcomes;)");
  ASSERT_TRUE(host.spin_until([&] {
    auto urls = host.finished_urls();
    return urls.back() == "http://127.0.0.1:8899/slow";
  }));
  host.spin_for(300ms);
  for (const auto& c : host.calls()) {
    EXPECT_NE(c.command, "get_status") << "a call from " << c.url << " got through";
  }
  if (started) {
    EXPECT_EQ(started->find("GRANTED"), std::string::npos) << *started;
    EXPECT_NE(started->find("Command get_status not allowed by ACL"), std::string::npos);
  }
}

TEST_F(Gui, PageLoadHookFiresOncePerFinishedLoad) {
  HttpServer peer(html_pages({}, plain), std::nullopt, 8899);
  HttpServer cockpit(html_pages({}, plain), std::nullopt, 8901);
  const std::vector<std::string> urls = {"http://127.0.0.1:8901/", "http://127.0.0.1:8899/", "http://localhost:8901/",
                                         "http://127.0.0.1:8901/again"};
  for (const auto& url : urls) ASSERT_TRUE(host.navigate(url)) << url;
  // A web page cannot navigate to the app's own content.
  host.handle().call_async("main", "location.href = 'tfapp://localhost/index.html'; return null;", [](auto) {});
  host.spin_for(1500ms);
  std::vector<std::string> expected = {own_page};
  expected.insert(expected.end(), urls.begin(), urls.end());
  EXPECT_EQ(host.finished_urls(), expected);
  // Started events come before each finished one and carry no committed page.
  std::size_t started = 0;
  for (const auto& l : host.loads()) started += l.kind == shell::PageLoadKind::started ? 1 : 0;
  EXPECT_EQ(started, expected.size());
  // The duplicate-copy banner's filter: host exactly 127.0.0.1, port given as 8901.
  std::vector<std::string> cockpit_loads;
  for (const auto& url : host.finished_urls()) {
    auto parsed = tf::parse_url(url);
    if (parsed && parsed->host == "127.0.0.1" && parsed->explicit_port && parsed->port == 8901u) {
      cockpit_loads.push_back(url);
    }
  }
  EXPECT_EQ(cockpit_loads, (std::vector<std::string>{"http://127.0.0.1:8901/", "http://127.0.0.1:8901/again"}));
}

TEST_F(Gui, EventsAndEvaluationFromWorkerThreads) {
  ASSERT_TRUE(host.call(R"(
window.__events = [];
await tfShell.event.listen('models-download-complete', function (e) { __events.push([e.event, e.payload]); });
await tfShell.event.listen('models-download-error', function (e) { __events.push([e.event, e.payload]); });
return null;)"));
  shell::Handle handle = host.handle();
  std::thread worker([handle] {
    handle.emit("models-download-complete", R"(["llama3.2:1b","qwen2.5:7b"])");
    handle.emit_to("main", "models-download-error", "\"disk full </script> \\u2028\"");
    handle.emit_to("other", "models-download-error", "\"never delivered\"");
    handle.eval("main", "window.__evaluated = (window.__evaluated || 0) + 42;");
  });
  worker.join();
  std::string seen;
  ASSERT_TRUE(host.spin_until([&] {
    auto r = host.call("return [__events, window.__evaluated || 0];");
    seen = r ? *r : "";
    return seen.find("42") != std::string::npos && seen.find("disk full") != std::string::npos;
  }));
  EXPECT_EQ(seen, R"([[["models-download-complete",["llama3.2:1b","qwen2.5:7b"]],)"
                  R"(["models-download-error","disk full </script> )"
                  "\u2028"
                  R"("]],42])");
  // The page can emit through the bridge too (a granted built-in command).
  EXPECT_EQ(host.invoke("plugin:event|emit", R"({"event":"models-download-error","payload":1})"), ok("null"));
  ASSERT_TRUE(host.spin_until([&] { return host.call("return __events.length;").value_or("") == "3"; }));
}

TEST_F(Gui, WindowSizeAndMinimumSize) {
  auto* core = host.handle().internal_core().get();
  auto* window = core->window("main");
  ASSERT_NE(window, nullptr);
  GtkWindow* gtk_window = GTK_WINDOW(window->gtk_window);
  int width = 0, height = 0;
  gtk_window_get_size(gtk_window, &width, &height);
  EXPECT_EQ(width, 2080);
  EXPECT_EQ(height, 1180);
  EXPECT_STREQ(gtk_window_get_title(gtk_window), "tallowFinch");
  GtkWindowPosition position = GTK_WIN_POS_CENTER;
  g_object_get(gtk_window, "window-position", &position, nullptr);
  EXPECT_EQ(position, GTK_WIN_POS_NONE);
  EXPECT_TRUE(gtk_window_get_resizable(gtk_window));
  // The window manager's property holds the icon scaled to the largest size it carries (the
  // 512x512 one does not fit); the shell has let its pixels go.
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* icon = nullptr;
  ASSERT_TRUE(gdk_property_get(gtk_widget_get_window(window->gtk_window), gdk_atom_intern_static_string("_NET_WM_ICON"),
                               gdk_atom_intern_static_string("CARDINAL"), 0, 8, FALSE, &type, &format, &length, &icon));
  ASSERT_EQ(format, 32);
  ASSERT_GE(length, static_cast<gint>(2 * sizeof(long)));
  EXPECT_EQ(reinterpret_cast<const long*>(icon)[0], 256);
  EXPECT_EQ(reinterpret_cast<const long*>(icon)[1], 256);
  g_free(icon);
  EXPECT_TRUE(core->context->default_window_icon.rgba.empty());
  EXPECT_FALSE(core->context->default_window_icon.owner);

  // The window manager answers a resize in its own time: wait until the size changes, then check it.
  auto resized_from = [&](int w, int h) {
    host.spin_until(
        [&] {
          gtk_window_get_size(gtk_window, &width, &height);
          return width != w || height != h;
        },
        5s);
    gtk_window_get_size(gtk_window, &width, &height);
  };
  gtk_window_resize(gtk_window, 100, 100);
  resized_from(2080, 1180);
  EXPECT_EQ(width, 760);
  EXPECT_EQ(height, 560);
  gtk_window_resize(gtk_window, 2400, 1500);
  resized_from(760, 560);
  EXPECT_EQ(width, 2400);
  EXPECT_EQ(height, 1500);
  // The page sees the inner size in logical pixels, once its view has been given the new size.
  auto inner = [&] { return host.call("return [innerWidth, innerHeight];").value_or(""); };
  host.spin_until([&] { return inner() != "[760,560]"; }, 5s);
  EXPECT_EQ(inner(), "[2400,1500]");
}

struct Counter {
  int value = 0;
};

TEST(GuiRun, SetupHookRunEventsAndExitStatus) {
  auto counter = std::make_shared<Counter>();
  std::vector<std::string> order;
  TestHost host([&](shell::Builder& b) {
    b.manage(counter);
    b.setup([&](const shell::Handle& app) {
      order.push_back("setup");
      EXPECT_EQ(app.state<Counter>().get(), counter.get());
      EXPECT_EQ(app.state<std::string>(), nullptr);
      EXPECT_TRUE(app.autostart());
      app.apply_translucent_background("main");
      app.present("main");
      app.present("no-such-window");
      std::thread([app] {
        std::this_thread::sleep_for(100ms);
        app.exit(3);
      }).detach();
    });
  });
  int status = host.app().run([&](const shell::Handle&, shell::RunEvent event) {
    switch (event) {
      case shell::RunEvent::ready: order.push_back("ready"); break;
      case shell::RunEvent::exit_requested: order.push_back("exit_requested"); break;
      case shell::RunEvent::exit: order.push_back("exit"); break;
    }
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "exit_requested", "exit"}));
  EXPECT_TRUE(host.handle().internal_core()->windows.empty());
}

}  // namespace
}  // namespace tf::test
