#include "tf/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <thread>

#include "tf/fd_io.hpp"

extern char** environ;

namespace tf::platform {
namespace {

// Beyond what the kernel lets a program start with.
constexpr std::size_t kEnvironMaxBytes = 16u << 20;

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
  posix_spawnattr_t value;
  SpawnAttr() { posix_spawnattr_init(&value); }
  ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

std::vector<std::string> build_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (!options.clear_env && environ != nullptr) {
    for (char** p = environ; *p != nullptr; ++p) env.emplace_back(*p);
  }
  for (const auto& [name, value] : options.env) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (auto& e : env) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        e = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

// ---- ExitStatus ---------------------------------------------------------------------------------

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

// ---- Child --------------------------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_fd_(std::move(other.stdin_fd_)),
      stdout_fd_(std::move(other.stdout_fd_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_fd_ = std::move(other.stdin_fd_);
    stdout_fd_ = std::move(other.stdout_fd_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  stdin_fd_.reset();
  stdout_fd_.reset();
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
}

void Child::detach() {
  stdin_fd_.reset();
  stdout_fd_.reset();
  reaped_ = true;
  pid_ = -1;
}

Result<bool, IoError> Child::has_ended() const {
  if (reaped_) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return err(IoError::last());
  }
  return info.si_pid != 0;
}

Result<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (reaped_) return status_;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return err(IoError::last());
  if (r == 0) return std::optional<ExitStatus>{};
  reaped_ = true;
  status_ = ExitStatus{st};
  return status_;
}

Result<ExitStatus, IoError> Child::wait() {
  if (reaped_) {
    if (status_) return *status_;
    return err(IoError::from_errno(ECHILD));
  }
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return err(IoError::last());
  reaped_ = true;
  status_ = ExitStatus{st};
  return *status_;
}

Status<IoError> Child::kill() {
  if (reaped_ || pid_ <= 0) return err(IoError::from_errno(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return err(IoError::last());
  return Unit{};
}

// ---- spawn --------------------------------------------------------------------------------------

Result<Child, IoError> spawn(const SpawnOptions& options) {
  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.arg0.empty() ? options.program.string() : options.arg0);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = build_environment(options);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  FileActions actions;
  SpawnAttr attr;
  // Pipe ends: [0] reads, [1] writes. Every end is closed on every path unless handed to the Child.
  UniqueFd in_pipe[2];
  UniqueFd out_pipe[2];

  auto setup = [&](int target, Stdio mode, UniqueFd(&pipe_fds)[2], bool child_reads) -> int {
    switch (mode) {
      case Stdio::inherit: return 0;
      case Stdio::null:
        return posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY,
                                                0);
      case Stdio::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        pipe_fds[0].reset(fds[0]);
        pipe_fds[1].reset(fds[1]);
        return posix_spawn_file_actions_adddup2(&actions.value, pipe_fds[child_reads ? 0 : 1].get(), target);
      }
    }
    return 0;
  };
  UniqueFd unused[2];
  int rc = setup(STDIN_FILENO, options.stdin_mode, in_pipe, true);
  if (rc == 0) rc = setup(STDOUT_FILENO, options.stdout_mode, out_pipe, false);
  if (rc == 0 && options.stderr_append) {
    rc = posix_spawn_file_actions_addopen(&actions.value, STDERR_FILENO, options.stderr_append->c_str(),
                                          O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else if (rc == 0) {
    rc = setup(STDERR_FILENO, options.stderr_mode == Stdio::pipe ? Stdio::null : options.stderr_mode, unused, false);
  }
  // Nothing but standard input, output and error reaches the child, whatever its flags.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
  if (rc == 0 && options.working_dir) {
    rc = posix_spawn_file_actions_addchdir_np(&actions.value, options.working_dir->c_str());
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.value, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.value, &all);
  if (rc == 0 && options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    rc = posix_spawnattr_setpgroup(&attr.value, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attr.value, flags);
  if (rc != 0) return err(IoError::from_errno(rc));

  pid_t pid = -1;
  rc = options.search_path
           ? posix_spawnp(&pid, options.program.c_str(), &actions.value, &attr.value, argv.data(), envp.data())
           : posix_spawn(&pid, options.program.c_str(), &actions.value, &attr.value, argv.data(), envp.data());
  if (rc != 0) return err(IoError::from_errno(rc));
  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdin_fd_ = std::move(in_pipe[1]);
  child.stdout_fd_ = std::move(out_pipe[0]);
  return child;
}

Result<Captured, IoError> run_captured(SpawnOptions options) {
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::null;
  auto child = spawn(options);
  if (!child) return err(std::move(child).error());
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  auto status = child->wait();
  if (!status) return err(std::move(status).error());
  return Captured{*status, std::move(output)};
}

// ---- pids and signals ---------------------------------------------------------------------------

std::optional<pid_t> as_pid(std::uint64_t value) {
  if (value < 1 || value > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<pid_t> as_foreign_pid(std::uint64_t value) {
  auto pid = as_pid(value);
  if (!pid || *pid <= 1 || *pid == ::getpid()) return std::nullopt;
  return pid;
}

bool process_exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool send_signal(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

bool signal_process_group(pid_t pgid, int sig) {
  if (pgid <= 1 || pgid == ::getpgrp()) return false;
  return ::kill(-pgid, sig) == 0;
}

// ---- /proc ----------------------------------------------------------------------------------------

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_path(pid, "exe"), ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

bool process_environment_has(pid_t pid, std::string_view name, std::string_view value) {
  if (pid <= 0) return false;
  // An environment larger than the bound is not one of ours.
  auto read = tf::read_whole_file(proc_path(pid, "environ"), kEnvironMaxBytes, tf::Links::follow);
  if (!read) return false;
  const std::string& content = *read;
  std::string wanted;
  wanted.append(name).push_back('=');
  wanted.append(value);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    if (std::string_view(content).substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace tf::platform
