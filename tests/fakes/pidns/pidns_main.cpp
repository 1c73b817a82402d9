/*
 * Runs a test body as process 1 of a private PID namespace. On the first start, the marker
 * variable is set and the binary re-executes itself through unshare. The re-run copy sees the
 * marker and pid 1, forks the body, and reaps every child until the body ends.
 */
#include "pidns_main.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tf::testing {
namespace {

constexpr const char* kMarker = "TF_TEST_PRIVATE_PIDNS";

int reenter(int argc, char** argv) {
  std::error_code ec;
  // /proc/self/exe names the running binary even when argv[0] is relative or a bare name that was
  // found on PATH.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    std::fprintf(stderr, "cannot find this executable: %s\n", ec.message().c_str());
    return 1;
  }
  // Set before exec so the re-run inherits it, which lets it take the init path instead of coming
  // back here.
  setenv(kMarker, "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"),      const_cast<char*>("-fp"),
                             const_cast<char*>("--mount-proc"), const_cast<char*>("--kill-child"),
                             const_cast<char*>("--"),           self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // Returns only on failure. In the re-run, the binary path stands where argv[0] was, and the
  // original arguments follow unchanged.
  execvp("unshare", args.data());
  std::fprintf(stderr, "cannot enter a private PID namespace (unshare): %s\n", std::strerror(errno));
  return 1;
}

int run_as_init(const std::function<int()>& body) {
  // Output still buffered at the fork would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) std::exit(body());
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (pid != child) continue;  // an orphan handed to us: reaped, nothing more
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signalled body maps to 128 plus its signal number, so SIGKILL (9) gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
}

}  // namespace

int run_in_private_pid_namespace(int argc, char** argv, const std::function<int()>& body) {
  const char* marker = std::getenv(kMarker);
  // The marker is inherited by every process the body starts, so pid 1 is required as well before
  // acting as init.
  if (marker != nullptr && std::strcmp(marker, "1") == 0 && getpid() == 1) return run_as_init(body);
  return reenter(argc, argv);
}

}  // namespace tf::testing
