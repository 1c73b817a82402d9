// The stand-in member: one compiled program that plays every member of the stack, chosen by the
// name it is run under and its first argument, so that the process table shows it exactly as it
// would show the real member.
//
// Roles (by the file name of argv[0]):
//   name contains "fake_ollama"   model runtime; listens on 127.0.0.1:<argv[1]>
//   "ollama"                      model runtime; expects "serve"; port from OLLAMA_HOST ("127.0.0.1:PORT",
//                                 default 11434)
//   "tallowfinch"                 the application: "--spawn EXE [ARGS...]" starts EXE as the leader of a new
//                                 process group and then waits until it is signalled; with FAKE_APP_EXIT=1 it
//                                 exits right after the spawn (an application that crashed, leaving its member);
//                                 with FAKE_APP_END_WITH_PARENT=1 the child is spawned to end with it
//   any other name ("tf-engine")  by argv[1]: "scheduler" listens on TF_SCHEDULER_BIND_HOST (trimmed, an IPv4
//                                 or IPv6 address, default 127.0.0.1) port 9000; "node" on 127.0.0.1:9100; a number N
//                                 is the engine on 127.0.0.1:N
// The listener is the tests' one HTTP server (tf_fakes::HttpServer). It answers every HTTP request
// with 200 and a small JSON body ({"version":"0.0.0-fake"} for /api/version, {"models":[]} for
// /api/tags, else {"role":ROLE,"path":PATH}), except that the model runtime pulls nothing:
// /api/pull is answered 404 with {"error":"..."}.
//
// Behaviour switches, read from the environment. A flag is on for every role with "1" or "all", or
// for the roles listed ("engine,node"); a number applies to every role ("1500") or per role
// ("engine=1500,node=200"):
//   FAKE_MEMBER_REPORT=PATH          each start appends one line of JSON to PATH:
//                                    {"role":..,"argv":[..],"env":{NAME:VALUE,..},"pid":..,"pgid":..,"ppid":..,
//                                     "cwd":..,"grandchild":PID|null}
//   FAKE_MEMBER_START_DELAY_MS=N     wait N ms before listening
//   FAKE_MEMBER_NO_LISTEN=ROLES      never listen (keeps running)
//   FAKE_MEMBER_NO_LISTEN_WHEN=PATH  never listen (keeps running) when the file PATH exists at the start:
//                                    a test makes the file to have a member's next start (a restart)
//                                    never get ready
//   FAKE_MEMBER_LISTEN_ONCE=ROLES    listen until the first connection (the stack's readiness check),
//                                    close it and the listener, then keep running: the stack sees the
//                                    member ready at once and the port is free again for another
//                                    program (NO_LISTEN leaves the stack waiting out its readiness bound)
//   FAKE_MEMBER_IGNORE_TERM=ROLES    ignore SIGTERM (the grandchild too); each TERM received appends
//                                    {"event":"term","pid":PID} to the report
//   FAKE_MEMBER_CRASH_AFTER_MS=N     abort N ms after start
//   FAKE_MEMBER_GRANDCHILD=ROLES     fork a child that stays in the member's process group and sleeps
//   FAKE_MEMBER_FAIL=ROLES           exit with status 3 right after writing the report line
// Exit statuses: 3 asked to fail, 4 cannot listen, 5 bad arguments.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tf/json.hpp"
#include "tf/platform/process.hpp"
#include "tf/unique_fd.hpp"
#include "tf_fakes/http_server.hpp"

extern char** environ;

namespace {

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    out.push_back(trim(s.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

bool flag_for(const char* name, const std::string& role) {
  std::string v = env_or(name);
  if (v == "1" || v == "all") return true;
  for (const auto& item : split(v, ',')) {
    if (item == role) return true;
  }
  return false;
}

std::optional<long> number_for(const char* name, const std::string& role) {
  std::string v = env_or(name);
  if (v.empty()) return std::nullopt;
  if (v.find('=') == std::string::npos) return std::strtol(v.c_str(), nullptr, 10);
  for (const auto& item : split(v, ',')) {
    auto eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == role) return std::strtol(item.c_str() + eq + 1, nullptr, 10);
  }
  return std::nullopt;
}

struct Plan {
  std::string role;
  std::string host = "127.0.0.1";
  int port = 0;
};

std::optional<Plan> plan_for(const std::string& name, const std::vector<std::string>& args) {
  Plan p;
  if (name.find("fake_ollama") != std::string::npos) {
    if (args.empty()) return std::nullopt;
    p.role = "ollama";
    p.port = std::atoi(args[0].c_str());
    return p;
  }
  if (name == "ollama") {
    p.role = "ollama";
    std::string host = env_or("OLLAMA_HOST", "127.0.0.1:11434");
    auto colon = host.rfind(':');
    p.port = std::atoi(host.substr(colon == std::string::npos ? 0 : colon + 1).c_str());
    if (p.port == 0) p.port = 11434;
    return p;
  }
  if (args.empty()) return std::nullopt;
  if (args[0] == "scheduler") {
    p.role = "scheduler";
    p.port = 9000;
    std::string bind = trim(env_or("TF_SCHEDULER_BIND_HOST"));
    if (!bind.empty()) p.host = bind;
  } else if (args[0] == "node") {
    p.role = "node";
    p.port = 9100;
  } else if (!args[0].empty() && std::all_of(args[0].begin(), args[0].end(), ::isdigit)) {
    p.role = "engine";
    p.port = std::atoi(args[0].c_str());
  } else {
    return std::nullopt;
  }
  return p;
}

void append_report(const std::string& role, int argc, char** argv, std::optional<pid_t> grandchild) {
  std::string path = env_or("FAKE_MEMBER_REPORT");
  if (path.empty()) return;
  tf::json::Value env = tf::json::Value::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  std::error_code ec;
  tf::json::TextWriter w;
  w.begin_object();
  w.key("role");
  w.string(role);
  w.key("argv");
  w.begin_array();
  for (int i = 0; i < argc; ++i) w.string(argv[i]);
  w.end_array();
  w.key("env");
  w.value(env);
  w.key("pid");
  w.i64(getpid());
  w.key("pgid");
  w.i64(getpgrp());
  w.key("ppid");
  w.i64(getppid());
  w.key("cwd");
  w.string(std::filesystem::current_path(ec).string());
  w.key("grandchild");
  if (grandchild) w.i64(*grandchild);
  else w.null();
  w.end_object();
  std::string line = w.take() + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so concurrent starts never interleave their lines.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The report's path, kept for the TERM handler (which may only use async-signal-safe calls).
char g_report_path[4096] = {};

void note_term(int) {
  const int saved = errno;
  char line[64] = "{\"event\":\"term\",\"pid\":";
  std::size_t n = std::strlen(line);
  char digits[16];
  int d = 0;
  for (long pid = ::getpid(); pid > 0 && d < 16; pid /= 10) digits[d++] = static_cast<char>('0' + pid % 10);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '}';
  line[n++] = '\n';
  int fd = ::open(g_report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line, n);
    ::close(fd);
  }
  errno = saved;
}

void ignore_term() {
  std::string path = env_or("FAKE_MEMBER_REPORT");
  if (path.empty() || path.size() >= sizeof g_report_path) {
    std::signal(SIGTERM, SIG_IGN);
    return;
  }
  std::memcpy(g_report_path, path.c_str(), path.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = note_term;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

std::string response_body(const std::string& role, const std::string& path) {
  if (role == "ollama" && path == "/api/version") return R"({"version":"0.0.0-fake"})";
  if (role == "ollama" && path == "/api/tags") return R"({"models":[]})";
  tf::json::TextWriter w;
  w.begin_object();
  w.key("role");
  w.string(role);
  w.key("path");
  w.string(path);
  w.end_object();
  return w.take();
}

constexpr const char* stand_in_cockpit_page =
    "<!doctype html><html><head><meta charset=utf-8><title>tallowFinch</title><style>"
    "body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;background:#0a1220;"
    "color:#dbe7f7;font:15px/1.5 sans-serif}h1{font-size:22px;margin:0 0 6px}p{color:#8fa5c4;margin:0}"
    "</style></head><body><div><h1 id=cockpit>The cockpit</h1>"
    "<p>Served by the stand-in engine (role engine) in place of the real one.</p></div></body></html>";

tf_fakes::HttpReply answer(const std::string& role, const tf_fakes::HttpRequest& request) {
  const std::string& path = request.target;
  const bool refused_pull = role == "ollama" && path == "/api/pull";
  // A browser opening the engine's front page (the window's hand-off) gets a page to look at.
  const bool asks_for_html = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
    return header.second.find("text/html") != std::string::npos;
  });
  const bool front_page = role == "engine" && path == "/" && asks_for_html;
  tf_fakes::HttpReply reply;
  reply.status = refused_pull ? 404 : 200;
  reply.headers = {{"Content-Type", front_page ? "text/html; charset=utf-8" : "application/json"}};
  reply.body = refused_pull ? R"({"error":"pull model manifest: file does not exist"})"
               : front_page ? stand_in_cockpit_page
                            : response_body(role, path);
  return reply;
}

// Takes the first connection on the member's address and closes it, after the connecting side
// has closed its end (so that the port keeps no connection of the member's waiting to end), then
// stops listening and keeps running. A host or port it cannot bind ends it with 4.
[[noreturn]] void listen_once(const Plan& plan) {
  tf::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(plan.port));
  const int one = 1;
  if (!listener || ::inet_pton(AF_INET, plan.host.c_str(), &addr.sin_addr) != 1 ||
      ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    std::fprintf(stderr, "fake member %s: cannot listen on %s:%d\n", plan.role.c_str(), plan.host.c_str(), plan.port);
    _exit(4);
  }
  tf::UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  listener.reset();
  if (first) {
    const timeval bound{5, 0};
    (void)::setsockopt(first.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte = 0;
    while (::read(first.get(), &byte, 1) > 0) {
    }
  }
  first.reset();
  sleep_forever();
}

// Serves on the test server until the process ends; a host or port it cannot bind ends it with 4.
[[noreturn]] void listen_and_serve(const Plan& plan) {
  std::unique_ptr<tf_fakes::HttpServer> server;
  try {
    server = std::make_unique<tf_fakes::HttpServer>(
        [role = plan.role](const tf_fakes::HttpRequest& request) { return answer(role, request); }, std::nullopt,
        static_cast<std::uint16_t>(plan.port), plan.host);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake member %s: cannot listen on %s:%d: %s\n", plan.role.c_str(), plan.host.c_str(),
                 plan.port, e.what());
    _exit(4);
  }
  sleep_forever();
}

[[noreturn]] void run_app(int argc, char** argv) {
  append_report("app", argc, argv, std::nullopt);
  if (argc < 3 || std::string(argv[1]) != "--spawn") {
    std::fprintf(stderr, "fake app: usage: tallowfinch --spawn EXE [ARGS...]\n");
    _exit(5);
  }
  tf::platform::SpawnOptions options;
  options.program = argv[2];
  for (int i = 3; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.new_process_group = true;
  options.end_with_parent = env_or("FAKE_APP_END_WITH_PARENT") == "1";
  auto child = tf::platform::spawn(options);
  if (!child) {
    std::fprintf(stderr, "fake app: spawn failed: %s\n", child.error().display().c_str());
    _exit(5);
  }
  if (env_or("FAKE_APP_EXIT") == "1") _exit(0);  // the child is left behind, as after a crash
  sleep_forever();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  if (name == "tallowfinch") run_app(argc, argv);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto plan = plan_for(name, args);
  if (!plan) {
    std::fprintf(stderr, "fake member: cannot tell the role from %s\n", argv[0]);
    append_report("unknown", argc, argv, std::nullopt);
    _exit(5);
  }
  const std::string& role = plan->role;

  if (flag_for("FAKE_MEMBER_IGNORE_TERM", role)) ignore_term();
  std::optional<pid_t> grandchild;
  if (flag_for("FAKE_MEMBER_GRANDCHILD", role)) {
    pid_t pid = ::fork();
    if (pid == 0) sleep_forever();
    if (pid > 0) grandchild = pid;
  }
  append_report(role, argc, argv, grandchild);
  if (flag_for("FAKE_MEMBER_FAIL", role)) _exit(3);

  if (auto crash = number_for("FAKE_MEMBER_CRASH_AFTER_MS", role)) {
    std::thread([ms = *crash] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);
      std::signal(SIGABRT, SIG_DFL);
      std::abort();
    }).detach();
  }
  if (auto delay = number_for("FAKE_MEMBER_START_DELAY_MS", role)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
  }
  if (flag_for("FAKE_MEMBER_NO_LISTEN", role)) sleep_forever();
  if (const std::string silenced = env_or("FAKE_MEMBER_NO_LISTEN_WHEN"); !silenced.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(silenced, ec)) sleep_forever();
  }
  if (flag_for("FAKE_MEMBER_LISTEN_ONCE", role)) listen_once(*plan);
  listen_and_serve(*plan);
}
