#include "tf/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return err(IoError::last());
  return read_all(fd, max_bytes);
}

Status<IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return err(IoError::last());
  if (auto written = write_all(fd, bytes); !written) return written;
  if (fd.close() != 0) return err(IoError::last());
  return Unit{};
}

}  // namespace tf
