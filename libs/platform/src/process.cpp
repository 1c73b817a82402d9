#include "tf/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// ---- the spawn of a child that ends with its parent ----------------------------------------------
//
// posix_spawn cannot ask for a parent-death signal, so such a child is forked and set up by hand,
// with the same outcome as the posix_spawn path: the standard descriptors as asked, every other
// descriptor closed, the working folder, the process group, every signal at its default and an
// empty mask, and a failed exec reported as the spawn's error. Between the fork and the exec the
// child runs only async-signal-safe calls on what was prepared before the fork.

// One descriptor action of the child's standard descriptors, prepared before the fork.
struct StdAction {
  enum Kind { keep, open_path, dup_fd } kind = keep;
  int target = -1;
  const char* path = nullptr;
  int flags = 0;
  int fd = -1;
};

// The programs an exec tries in turn: the program itself, or with search_path each folder of PATH
// joined with the bare name (as execvp looks it up).
std::vector<std::string> exec_candidates(const SpawnOptions& options) {
  const std::string program = options.program.string();
  if (!options.search_path || program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    out.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
    start = end + 1;
  }
  return out;
}

// A parent's word to a watched child.
constexpr char kGo = 1;
constexpr char kNo = 0;

[[noreturn]] void child_fails(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from 3 up except `keep`.
void close_descriptors_from_3_except(int keep) {
  if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) == 0 &&
      ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0) {
    return;
  }
  if (keep == 3 && ::close_range(4, ~0U, 0) == 0) return;
  rlimit limit{};
  const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(limit.rlim_cur)
                      : 65536;
  for (int fd = 3; fd < top; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// In the forked child: sets everything up and runs the program; never returns.
[[noreturn]] void run_forked_child(const SpawnOptions& options, pid_t parent, int report_fd, int parents_end,
                                   const std::vector<StdAction>& std_actions, const char* working_dir,
                                   const std::vector<std::string>& candidates, char* const* argv, char* const* envp) {
  // Defaults first, while every signal is still blocked, so that no handler of the parent ever runs
  // here; the mask is emptied last, just before the exec.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // The parent's end of the channel is the parent's alone: held here, the parent's end would never
  // read as closed.
  ::close(parents_end);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &default_action, nullptr);
  }
  if (options.new_process_group && ::setpgid(0, 0) != 0) child_fails(report_fd, errno);
  if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0) child_fails(report_fd, errno);
  // The parent may have gone before the signal was asked for: then nobody would send it.
  if (::getppid() != parent) ::_exit(127);
  // A watched child runs nothing of its own before its parent's word: "go" lets it go on; "no", or
  // the channel's end when the process has ended, ends it here.
  if (options.watch != nullptr) {
    char word = kNo;
    ssize_t n;
    while ((n = ::read(report_fd, &word, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || word != kGo) ::_exit(127);
  }
  for (const StdAction& action : std_actions) {
    if (action.kind == StdAction::open_path) {
      int fd = ::open(action.path, action.flags | O_CLOEXEC, 0644);
      if (fd < 0) child_fails(report_fd, errno);
      if (fd == action.target) {
        if (::fcntl(fd, F_SETFD, 0) != 0) child_fails(report_fd, errno);
      } else {
        if (::dup2(fd, action.target) < 0) child_fails(report_fd, errno);
        ::close(fd);
      }
    } else if (action.kind == StdAction::dup_fd) {
      if (action.fd == action.target) {
        if (::fcntl(action.fd, F_SETFD, 0) != 0) child_fails(report_fd, errno);
      } else if (::dup2(action.fd, action.target) < 0) {
        child_fails(report_fd, errno);
      }
    }
  }
  if (working_dir != nullptr && ::chdir(working_dir) != 0) child_fails(report_fd, errno);
  close_descriptors_from_3_except(report_fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  for (const std::string& candidate : candidates) {
    ::execve(candidate.c_str(), argv, envp);
    // As execvp: a missing or unreachable candidate lets the next one try; anything else is the answer.
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
      error = errno;
      break;
    }
    if (errno == EACCES) error = EACCES;
  }
  child_fails(report_fd, error);
}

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

namespace {

// The fork path of spawn (end_with_parent). The pipes are made by the caller; the child's ends are
// closed here in the parent once the child has them.
Result<pid_t, IoError> fork_ending_with_parent(const SpawnOptions& options, UniqueFd (&in_pipe)[2],
                                               UniqueFd (&out_pipe)[2], char* const* argv, char* const* envp) {
  std::vector<StdAction> std_actions;
  auto plan = [&](int target, Stdio mode, UniqueFd(&pipe_fds)[2], bool child_reads) {
    StdAction action;
    action.target = target;
    switch (mode) {
      case Stdio::inherit: return;
      case Stdio::null:
        action.kind = StdAction::open_path;
        action.path = "/dev/null";
        action.flags = child_reads ? O_RDONLY : O_WRONLY;
        break;
      case Stdio::pipe:
        action.kind = StdAction::dup_fd;
        action.fd = pipe_fds[child_reads ? 0 : 1].get();
        break;
    }
    std_actions.push_back(action);
  };
  UniqueFd unused[2];
  const std::string stderr_path = options.stderr_append ? options.stderr_append->string() : std::string();
  plan(STDIN_FILENO, options.stdin_mode, in_pipe, true);
  plan(STDOUT_FILENO, options.stdout_mode, out_pipe, false);
  if (options.stderr_append) {
    StdAction action;
    action.kind = StdAction::open_path;
    action.target = STDERR_FILENO;
    action.path = stderr_path.c_str();
    action.flags = O_WRONLY | O_CREAT | O_APPEND;
    std_actions.push_back(action);
  } else {
    plan(STDERR_FILENO, options.stderr_mode == Stdio::pipe ? Stdio::null : options.stderr_mode, unused, false);
  }
  const std::string working_dir = options.working_dir ? options.working_dir->string() : std::string();
  const std::vector<std::string> candidates = exec_candidates(options);

  // The child writes the errno of a failed set-up or exec here; a successful exec closes it. A
  // watched child reads its parent's word from it first.
  int report[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0) return err(IoError::last());
  UniqueFd parents_end(report[0]);
  UniqueFd childs_end(report[1]);
  // With our standard descriptors closed the channel may get their numbers, where the child's own
  // standard descriptors would replace it: the child's end is moved above them.
  if (childs_end.get() <= STDERR_FILENO) {
    childs_end = UniqueFd(::fcntl(childs_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!childs_end) return err(IoError::last());
  }

  // No handler of ours may run in the child before it has put every signal back to its default.
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    run_forked_child(options, parent, childs_end.get(), parents_end.get(), std_actions,
                     options.working_dir ? working_dir.c_str() : nullptr, candidates, argv, envp);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return err(IoError::from_errno(fork_error));
  childs_end.reset();
  auto reap = [pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  };

  if (options.watch != nullptr) {
    // The group is made here as well as in the child, so that it exists when the watch hears of
    // it, whichever of the two runs first.
    if (options.new_process_group) (void)::setpgid(pid, pid);
    const bool go = options.watch->forked(pid);
    // A child already gone (a signal to its group) takes no word, and its end reads as below.
    const char word = go ? kGo : kNo;
    (void)::send(parents_end.get(), &word, 1, MSG_NOSIGNAL);
    if (!go) {
      parents_end.reset();
      reap();
      return err(IoError::from_errno(ECANCELED));
    }
  }

  int child_error = 0;
  ssize_t n;
  while ((n = ::read(parents_end.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    if (options.watch != nullptr) options.watch->failed(pid);
    reap();
    return err(IoError::from_errno(child_error));
  }
  return pid;
}

}  // namespace

namespace {

// The posix_spawn path of spawn. The pipes are made by the caller.
Result<pid_t, IoError> posix_spawn_child(const SpawnOptions& options, UniqueFd (&in_pipe)[2], UniqueFd (&out_pipe)[2],
                                         char* const* argv, char* const* envp) {
  FileActions actions;
  SpawnAttr attr;
  auto setup = [&](int target, Stdio mode, UniqueFd(&pipe_fds)[2], bool child_reads) -> int {
    switch (mode) {
      case Stdio::inherit: return 0;
      case Stdio::null:
        return posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY,
                                                0);
      case Stdio::pipe:
        return posix_spawn_file_actions_adddup2(&actions.value, pipe_fds[child_reads ? 0 : 1].get(), target);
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
  rc = options.search_path ? posix_spawnp(&pid, options.program.c_str(), &actions.value, &attr.value, argv, envp)
                           : posix_spawn(&pid, options.program.c_str(), &actions.value, &attr.value, argv, envp);
  if (rc != 0) return err(IoError::from_errno(rc));
  return pid;
}

}  // namespace

Result<Child, IoError> spawn(const SpawnOptions& options) {
  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.arg0.empty() ? options.program.string() : options.arg0);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = build_environment(options);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  // Pipe ends: [0] reads, [1] writes. Every end is closed on every path unless handed to the Child;
  // the child's ends close here once the child holds them.
  UniqueFd in_pipe[2];
  UniqueFd out_pipe[2];
  auto make_pipe = [](UniqueFd(&pipe_fds)[2]) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe_fds[0].reset(fds[0]);
    pipe_fds[1].reset(fds[1]);
    return 0;
  };
  int made = 0;
  if (options.stdin_mode == Stdio::pipe) made = make_pipe(in_pipe);
  if (made == 0 && options.stdout_mode == Stdio::pipe) made = make_pipe(out_pipe);
  if (made != 0) return err(IoError::from_errno(made));

  auto started = options.end_with_parent ? fork_ending_with_parent(options, in_pipe, out_pipe, argv.data(), envp.data())
                                         : posix_spawn_child(options, in_pipe, out_pipe, argv.data(), envp.data());
  if (!started) return err(std::move(started).error());
  Child child;
  child.pid_ = *started;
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
