#pragma once
// Whole reads and writes through file descriptors: every write retried until all bytes are out,
// every read bounded, each descriptor owned by a tf::UniqueFd and closed with its error checked.
//
//   auto text = tf::read_whole_file(path, 1 << 20);   // EFBIG when the file holds more; a FIFO,
//                                                     // a device or a folder is refused unread
//   if (!text) return tf::err(text.error().display());

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tf/io_error.hpp"
#include "tf/result.hpp"
#include "tf/unique_fd.hpp"

namespace tf {

// Writes all of the bytes, again after an interruption; the first error ("failed to write whole
// buffer" when the descriptor takes nothing).
Status<IoError> write_all(const UniqueFd& fd, std::string_view bytes);

// Reads up to the end, at most max_bytes: a descriptor with more to give is the error EFBIG.
Result<std::string, IoError> read_all(const UniqueFd& fd, std::size_t max_bytes);

// The one reader of a file that comes from outside the program (a setting, a lock file, another
// copy's Info.plist, a file under /proc): reads the file whole, at most max_bytes, and refuses what
// is not a regular file without waiting on it. Links are followed. Its refusals:
//   a directory                  "Is a directory (os error 21)"
//   a FIFO                       kReadRefusedFifo (opening it does not block, nothing is read)
//   a character or block device  kReadRefusedDevice (never opened, e.g. a link to /dev/zero)
//   a socket                     kReadRefusedOther
//   more than max_bytes          "File too large (os error 27)" (EFBIG; a file whose size says so
//                                is refused unread)
// and the system's error for a file that cannot be opened or read. Opened read-only, close-on-exec.
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);
inline constexpr std::string_view kReadRefusedFifo = "not a regular file: a FIFO";
inline constexpr std::string_view kReadRefusedDevice = "not a regular file: a device";
inline constexpr std::string_view kReadRefusedOther = "not a regular file";

// The reader's opening alone, for a caller that streams a file it cannot hold whole (a digest):
// the same refusals but the size's, the same flags.
Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path);

// Creates the file or truncates it (close-on-exec; mode before the umask), writes all of the bytes
// and closes it, reporting a delayed write error from the close. Not atomic: for files that
// readers must never see half-written, use tf::replace_file_atomically.
Status<IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

}  // namespace tf
