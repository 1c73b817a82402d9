#include "tf/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace tf {

Status<IoError> write_all(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    if (n == 0) return err(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

Result<std::string, IoError> read_all(const UniqueFd& fd, std::size_t max_bytes) {
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return err(IoError::from_errno(EFBIG));
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<IoError> not_a_regular_file(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return IoError::from_errno(EISDIR);
  if (S_ISLNK(mode)) return IoError::other(std::string(kReadRefusedLink));
  if (S_ISFIFO(mode)) return IoError::other(std::string(kReadRefusedFifo));
  if (S_ISCHR(mode) || S_ISBLK(mode)) return IoError::other(std::string(kReadRefusedDevice));
  return IoError::other(std::string(kReadRefusedOther));
}

namespace {

int stat_as(const std::filesystem::path& path, Links links, struct stat& st) {
  return links == Links::refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
}

// The refusal of what stands at path when an open of it failed with `error`: what is there when it
// is not a regular file (a FIFO without a reader, a link, a folder), else the open's own error.
IoError open_failure(const std::filesystem::path& path, Links links, int error) {
  struct stat st {};
  if (stat_as(path, links, st) == 0) {
    if (auto refused = not_a_regular_file(st.st_mode)) return std::move(*refused);
  }
  return IoError::from_errno(error);
}

// A regular file opened, with what fstat said of its descriptor.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens path with `flags` (without O_TRUNC), refusing anything but a regular file. Looked at before it
// is opened, so a device is never opened at all; the descriptor is looked at again, for what may have
// been put in the file's place meanwhile. Opening does not block: a FIFO without a writer (or, for
// writing, without a reader) opens or fails at once and is refused. Only with O_CREAT may nothing
// be there yet. The descriptor stays non-blocking, which a regular file ignores.
Result<OpenedFile, IoError> open_checked(const std::filesystem::path& path, int flags, mode_t mode, Links links) {
  OpenedFile file;
  if (stat_as(path, links, file.st) == 0) {
    if (auto refused = not_a_regular_file(file.st.st_mode)) return err(std::move(*refused));
  } else if ((flags & O_CREAT) == 0) {
    const IoError missing = IoError::last();
    // A followed link that leads nowhere is a link where the file should be, not an absent file.
    struct stat own {};
    if (missing.code == ENOENT && links == Links::follow && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      return err(IoError::other(std::string(kReadRefusedDanglingLink)));
    }
    return err(missing);
  }
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  file.fd = UniqueFd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow, mode));
  if (!file.fd) return err(open_failure(path, links, errno));
  if (::fstat(file.fd.get(), &file.st) != 0) return err(IoError::last());
  if (auto refused = not_a_regular_file(file.st.st_mode)) return err(std::move(*refused));
  return file;
}

}  // namespace

Result<std::filesystem::path, IoError> link_destination(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own lookup
  std::filesystem::path at = path;
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return err(IoError::last());
    }
    if (!S_ISLNK(st.st_mode)) return at;
    if (followed == kMaxLinks) return err(IoError::from_errno(ELOOP));
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return err(IoError::from_errno(ec.value()));
    at = target.is_absolute() ? std::move(target) : at.parent_path() / target;
  }
}

Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, Links links) {
  TF_ASSIGN_OR_RETURN(OpenedFile file, open_checked(path, O_RDONLY, 0, links));
  return std::move(file.fd);
}

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  TF_ASSIGN_OR_RETURN(const OpenedFile file, open_checked(path, O_RDONLY, 0, links));
  // A file that says it is larger than the bound is refused unread; one that grows while it is read
  // is stopped at the bound (and files of the kernel's, which say 0, are read up to it).
  if (file.st.st_size > 0 && static_cast<std::uintmax_t>(file.st.st_size) > max_bytes) {
    return err(IoError::from_errno(EFBIG));
  }
  return read_all(file.fd, max_bytes);
}

Result<UniqueFd, IoError> open_regular_for_writing(const std::filesystem::path& path, int flags, mode_t mode,
                                                   Links links) {
  // Opened without O_TRUNC, so that nothing but a regular file is emptied: a FIFO with a reader is
  // refused before anything is written.
  TF_ASSIGN_OR_RETURN(OpenedFile file, open_checked(path, flags & ~O_TRUNC, mode, links));
  if ((flags & O_TRUNC) != 0 && ::ftruncate(file.fd.get(), 0) != 0) return err(IoError::last());
  return std::move(file.fd);
}

Status<IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Links links) {
  TF_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, mode, links));
  if (auto written = write_all(fd, bytes); !written) return written;
  if (fd.close() != 0) return err(IoError::last());
  return Unit{};
}

}  // namespace tf
