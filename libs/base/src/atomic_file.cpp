#include "tf/atomic_file.hpp"

#include "tf/fd_io.hpp"
#include "tf/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include <fmt/format.h>

namespace tf {
namespace {

// `opened`: the temporary file was opened as ours, so it is ours to remove after a failure. `kept`:
// the permission bits the file takes whatever the umask (those of the file it replaces).
Status<IoError> write_temp(const std::filesystem::path& temp, std::string_view content, mode_t mode,
                           std::optional<mode_t> kept, bool exclusive, bool& opened) {
  // A FIFO, a link or a device at the temporary file's place is refused without waiting on it,
  // and left where it is.
  TF_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_writing(temp, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC),
                                                            mode, Links::refuse));
  opened = true;
  if (kept && ::fchmod(fd.get(), *kept) != 0) return err(IoError::last());
  if (auto st = write_all(fd, content); !st) return st;
  if (::fsync(fd.get()) != 0) return err(IoError::last());
  if (fd.close() != 0) return err(IoError::last());
  return Unit{};
}

void sync_folder(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());  // best effort: some file systems refuse fsync on folders
}

// The file to replace: target itself, or with links followed the file a link at target leads to,
// which may then be missing or a regular file and nothing else. With it the permission bits of a
// regular file there, when they are to be kept.
struct Replaced {
  std::filesystem::path path;
  std::optional<mode_t> mode;
};

Result<Replaced, IoError> replaced_file(const std::filesystem::path& target, const AtomicWriteOptions& options) {
  Replaced replaced{target, std::nullopt};
  if (options.links == Links::follow) {
    TF_ASSIGN_OR_RETURN(replaced.path, link_destination(target));
  }
  if (options.links == Links::refuse && !options.keep_mode) return replaced;
  struct stat st {};
  if (::lstat(replaced.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return replaced;
    return err(IoError::last());
  }
  if (options.links == Links::follow) {
    if (auto refused = not_a_regular_file(st.st_mode)) return err(std::move(*refused));
  }
  if (options.keep_mode && S_ISREG(st.st_mode)) replaced.mode = st.st_mode & 07777;
  return replaced;
}

}  // namespace

Status<IoError> replace_file_atomically(const std::filesystem::path& given_target, std::string_view content,
                                        const AtomicWriteOptions& options) {
  if (options.create_parent && given_target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(given_target.parent_path(), ec);
    if (ec) return err(IoError::from_errno(ec.value()));
  }
  TF_ASSIGN_OR_RETURN(const Replaced replaced, replaced_file(given_target, options));
  const std::filesystem::path& target = replaced.path;
  std::filesystem::path temp = options.temp_path;
  const bool exclusive = temp.empty() && options.unique_temp;
  if (temp.empty()) {
    temp = target;
    if (exclusive) {
      static std::atomic<unsigned> counter{0};
      temp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    } else {
      temp += ".tmp";
    }
  }
  bool opened = false;
  auto st = write_temp(temp, content, options.mode, replaced.mode, exclusive, opened);
  if (st && ::rename(temp.c_str(), target.c_str()) != 0) st = err(IoError::last());
  if (!st) {
    int saved = errno;
    if (opened) ::unlink(temp.c_str());
    errno = saved;
    return st;
  }
  sync_folder(target);
  return Unit{};
}

}  // namespace tf
