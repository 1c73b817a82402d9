#include "tf/atomic_file.hpp"

#include "tf/fd_io.hpp"
#include "tf/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

namespace tf {
namespace {

// `opened`: the temporary file was opened as ours, so it is ours to remove after a failure.
Status<IoError> write_temp(const std::filesystem::path& temp, std::string_view content, mode_t mode, bool exclusive,
                           bool& opened) {
  // A FIFO, a link or a device at the temporary file's place is refused without waiting on it,
  // and left where it is.
  TF_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_writing(temp, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC),
                                                            mode, Links::refuse));
  opened = true;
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

// The file a followed link at target leads to, when that may be replaced: missing or a regular file.
Result<std::filesystem::path, IoError> followed_target(const std::filesystem::path& target) {
  TF_ASSIGN_OR_RETURN(std::filesystem::path destination, link_destination(target));
  if (destination == target) return destination;
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) {
    if (errno == ENOENT) return destination;
    return err(IoError::last());
  }
  if (auto refused = not_a_regular_file(st.st_mode)) return err(std::move(*refused));
  return destination;
}

}  // namespace

Status<IoError> replace_file_atomically(const std::filesystem::path& given_target, std::string_view content,
                                        const AtomicWriteOptions& options) {
  if (options.create_parent && given_target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(given_target.parent_path(), ec);
    if (ec) return err(IoError::from_errno(ec.value()));
  }
  std::filesystem::path target = given_target;
  if (options.links == Links::follow) {
    TF_ASSIGN_OR_RETURN(target, followed_target(given_target));
  }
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
  auto st = write_temp(temp, content, options.mode, exclusive, opened);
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
