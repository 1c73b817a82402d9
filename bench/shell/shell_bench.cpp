// Shell benchmarks, each against a floor measured in the same run:
//   1. invoke round trip of a trivial command through the shell's bridge (access check, isolated
//      world, envelope) beside a bare reply-capable WebKit message handler that echoes;
//   2. time from process start to the first finished load of the app's page beside a minimal
//      WebKitGTK program that shows the same page;
//   3. resident memory of the settled UI process (the page loaded, then a settling pause) beside
//      a WebKitGTK program that shows the same page with a reply-capable message handler, the
//      least any page bridge costs.
// Usage: shell_bench [--samples N] [--runs N] [--settle-ms N]; the child modes are internal.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/identity.hpp"
#include "tf/shell/app.hpp"
#include "tf/testing/wait.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return tf::testing::eventually(done, limit, [] {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
}

// The page-side loop: `batches` samples, each the mean of `per_batch` sequential round trips.
// performance.now() is coarse in the page (about a millisecond), so a sample spans enough calls
// that its grid is a few microseconds per call, about 1 % of a round trip.
std::string timing_loop(const std::string& call, int batches, int per_batch) {
  return "var out = []; for (var w = 0; w < 200; w++) { await " + call + "; }\n" + "for (var b = 0; b < " +
         std::to_string(batches) + "; b++) {\n" + "  var t0 = performance.now();\n" + "  for (var i = 0; i < " +
         std::to_string(per_batch) + "; i++) { await " + call + "; }\n" + "  out.push((performance.now() - t0) / " +
         std::to_string(per_batch) + ");\n" + "}\nreturn out;";
}

std::vector<double> parse_numbers(const std::string& json) {
  std::vector<double> out;
  const char* p = json.c_str();
  while (*p != '\0') {
    if ((*p >= '0' && *p <= '9') || *p == '.') {
      char* end = nullptr;
      out.push_back(std::strtod(p, &end));
      p = end;
    } else {
      ++p;
    }
  }
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- floor: a bare view with an echoing reply handler ------------------------------------

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

std::optional<std::string> run_in_view(WebKitWebView* view, const std::string& body) {
  std::optional<std::string> result;
  struct Box {
    std::optional<std::string>* out;
  };
  auto* box = new Box{&result};
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* b = static_cast<Box*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v != nullptr) {
          char* json = jsc_value_to_json(v, 0);
          *b->out = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(v);
        } else {
          std::fprintf(stderr, "script failed: %s\n", error->message);
          g_error_free(error);
          *b->out = "";
        }
        delete b;
      },
      box);
  if (!spin_until([&] { return result.has_value(); }, std::chrono::seconds(600))) return std::nullopt;
  return result;
}

int round_trip(int samples) {
  auto context = tf::shell::build_context_on_thread([] { return tallowfinch::app::describe_application(); });
  tf::shell::Builder builder;
  bool loaded = false;
  builder.on_page_load([&](const tf::shell::Handle&, const tf::shell::PageLoad& load) {
    if (load.kind == tf::shell::PageLoadKind::finished) loaded = true;
  });
  builder.invoke_handler([](const tf::shell::Handle&, const tf::shell::Invoke& call, tf::shell::InvokeReply reply) {
    if (call.command != "contribute_feature_enabled") return false;
    reply.ok_json("false");
    return true;
  });
  auto app = builder.build(std::move(context).value());
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 1;
  }
  if (!spin_until([&] { return loaded; })) return 1;

  // The floor: the same page text in a bare view whose handler echoes the message back.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool floor_loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer flag) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                   }),
                   &floor_loaded);
  auto page = tf::shell::serve_asset(tallowfinch::app::embedded_ui_assets(), "/index.html");
  webkit_web_view_load_html(view, page->body.c_str(), "http://127.0.0.1/");
  if (!spin_until([&] { return floor_loaded; })) return 1;

  const int per_batch = 250;
  const std::string shell_call = "window.tfShell.core.invoke('contribute_feature_enabled', {})";
  const std::string floor_call = "window.webkit.messageHandlers.echo.postMessage('{\"cmd\":\"x\",\"args\":{}}')";
  std::vector<double> shell_times, floor_times;
  // Interleave rounds so both see the same machine load.
  for (int round = 0; round < 4; ++round) {
    std::optional<std::string> floor_json = run_in_view(view, timing_loop(floor_call, samples / 4, per_batch));
    std::optional<std::string> shell_json;
    app->handle().call_async("main", timing_loop(shell_call, samples / 4, per_batch),
                             [&](tf::Result<std::string, std::string> r) { shell_json = r ? *r : ""; });
    spin_until([&] { return shell_json.has_value(); }, std::chrono::seconds(600));
    if (!floor_json || !shell_json) return 1;
    auto f = parse_numbers(*floor_json);
    auto s = parse_numbers(*shell_json);
    floor_times.insert(floor_times.end(), f.begin(), f.end());
    shell_times.insert(shell_times.end(), s.begin(), s.end());
  }
  double sm = percentile(shell_times, 0.5) * 1000, s99 = percentile(shell_times, 0.99) * 1000;
  double fm = percentile(floor_times, 0.5) * 1000, f99 = percentile(floor_times, 0.99) * 1000;
  std::printf("invoke round trip (us, %zu samples of %d calls each)\n", shell_times.size(), per_batch);
  std::printf("  shell  median %8.1f  p99 %8.1f\n", sm, s99);
  std::printf("  floor  median %8.1f  p99 %8.1f\n", fm, f99);
  std::printf("  ratio  median %8.2f  p99 %8.2f\n", fm > 0 ? sm / fm : 0, f99 > 0 ? s99 / f99 : 0);
  std::fflush(stdout);
  gtk_widget_destroy(window);
  g_object_unref(content);
  return 0;
}

// ---- time to first load: child programs ---------------------------------------------------

// Set by --settle-ms: after the load the child runs its loop this long, then reports its
// resident memory instead of the load.
int settle_ms = -1;

long resident_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

[[noreturn]] void report_and_exit() {
  if (settle_ms >= 0) {
    std::printf("rss %ld\n", resident_kib());
  } else {
    std::fputs("loaded\n", stdout);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

void report_loaded() {
  static bool reported = false;
  if (reported) return;
  reported = true;
  if (settle_ms < 0) report_and_exit();
  g_timeout_add(
      static_cast<guint>(settle_ms), [](gpointer) -> gboolean { report_and_exit(); }, nullptr);
}

int child_shell() {
  auto context = tf::shell::build_context_on_thread([] { return tallowfinch::app::describe_application(); });
  tf::shell::Builder builder;
  builder.on_page_load([](const tf::shell::Handle&, const tf::shell::PageLoad& load) {
    if (load.kind == tf::shell::PageLoadKind::finished) report_loaded();
  });
  auto app = builder.build(std::move(context).value());
  if (!app) return 1;
  return app->run();
}

int child_floor() {
  gtk_init(nullptr, nullptr);
  auto page = tf::shell::serve_asset(tallowfinch::app::embedded_ui_assets(), "/index.html");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 2080, 1180);
  GtkWidget* view = nullptr;
  if (settle_ms >= 0) {
    // The memory floor carries a message handler, as any program with a page bridge does.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
  } else {
    view = webkit_web_view_new();
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) report_loaded();
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page->body.c_str(), "http://127.0.0.1/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// Milliseconds from fork to the child's "loaded" line, or with a settle time the resident KiB it
// reports.
double time_child(const char* self, const char* mode, int settle = -1) {
  const std::string settle_text = std::to_string(settle);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (settle >= 0) {
      execl(self, self, mode, "--settle-ms", settle_text.c_str(), static_cast<char*>(nullptr));
    } else {
      execl(self, self, mode, static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(fds[1]);
  char buffer[64] = {};
  ssize_t n = read(fds[0], buffer, sizeof buffer);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n <= 0) return -1;
  buffer[std::min<ssize_t>(n, sizeof buffer - 1)] = '\0';
  if (settle >= 0) return std::strncmp(buffer, "rss ", 4) == 0 ? std::atof(buffer + 4) : -1;
  return std::strncmp(buffer, "loaded", 6) == 0 ? ms : -1;
}

int settled_memory(const char* self, int runs, int settle) {
  std::vector<double> shell, floor;
  for (int i = 0; i < runs; ++i) {
    floor.push_back(time_child(self, "--child-floor", settle));
    shell.push_back(time_child(self, "--child-shell", settle));
  }
  if (std::count(shell.begin(), shell.end(), -1.0) || std::count(floor.begin(), floor.end(), -1.0)) {
    std::fputs("a child did not report its memory\n", stderr);
    return 1;
  }
  double s = percentile(shell, 0.5), f = percentile(floor, 0.5);
  std::printf("settled UI process resident memory (MiB, median of %d runs each, %d ms after the load)\n", runs, settle);
  std::printf("  shell  %8.1f\n  floor  %8.1f\n  ratio  %8.3f\n", s / 1024, f / 1024, f > 0 ? s / f : 0);
  std::fflush(stdout);
  return 0;
}

int first_load(const char* self, int runs) {
  std::vector<double> shell, floor;
  for (int i = 0; i < runs; ++i) {
    floor.push_back(time_child(self, "--child-floor"));
    shell.push_back(time_child(self, "--child-shell"));
  }
  if (std::count(shell.begin(), shell.end(), -1.0) || std::count(floor.begin(), floor.end(), -1.0)) {
    std::fputs("a child did not load its page\n", stderr);
    return 1;
  }
  double s = percentile(shell, 0.5), f = percentile(floor, 0.5);
  std::printf("time to first finished load (ms, median of %d runs each)\n", runs);
  std::printf("  shell  %8.1f\n  floor  %8.1f\n  ratio  %8.2f\n", s, f, f > 0 ? s / f : 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 120, runs = 9, settle = 3000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0) samples = std::max(4, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--settle-ms") == 0) settle = settle_ms = std::max(0, std::atoi(argv[i + 1]));
  }
  if (argc > 1 && std::strcmp(argv[1], "--child-shell") == 0) return child_shell();
  if (argc > 1 && std::strcmp(argv[1], "--child-floor") == 0) return child_floor();
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  if (int rc = first_load(self, runs); rc != 0) return rc;
  if (int rc = settled_memory(self, runs, settle); rc != 0) return rc;
  pid_t pid = fork();  // the round trip runs in a child so its toolkit state does not outlive it
  if (pid == 0) _exit(round_trip(samples));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
