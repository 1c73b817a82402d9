#pragma once
// Whole reads and writes through file descriptors: every write retried until all bytes are out,
// every read bounded, each descriptor owned by a tf::UniqueFd and closed with its error checked.
//
//   auto text = tf::read_whole_file(path, 1 << 20);   // EFBIG when the file holds more; a FIFO,
//                                                     // a device, a link or a folder is refused unread
//   if (!text) return tf::err(text.error().display());

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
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

// What to do when the last component of a path is a symbolic link: refuse it (the files of run
// state and secrets in the application's own folders; a link above the file, such as a home folder
// that is a link, is fine) or follow it (the files a user may keep in a dotfile manager: the
// settings store, config.json; files of the system and of other programs: /proc, /sys, another
// copy's bundle; a path the user chose). Followed, what the link leads to is judged.
enum class Links { refuse, follow };

// Where a path leads: the path itself when it is no link; else the link's target, followed again
// while that is a link (a relative target counts from its link's folder), ELOOP past 40 links. The
// path reached need not exist; the first other error looking at one is returned.
Result<std::filesystem::path, IoError> link_destination(const std::filesystem::path& path);

// Why a file of this mode is not read or written (kReadRefused..., or EISDIR for a directory);
// none for a regular file.
std::optional<IoError> not_a_regular_file(mode_t mode);

// The one reader of a file that comes from outside the program (a setting, a lock file, another
// copy's Info.plist, a file under /proc): reads the file whole, at most max_bytes, and refuses what
// is not a regular file without waiting on it. Its refusals:
//   a directory                  "Is a directory (os error 21)"
//   a symbolic link (refused)    kReadRefusedLink (never followed, e.g. a link to /dev/zero)
//   a followed link to nothing   kReadRefusedDanglingLink (a path without a file or link is ENOENT)
//   a FIFO                       kReadRefusedFifo (opening it does not block, nothing is read)
//   a character or block device  kReadRefusedDevice (never opened, e.g. a followed link to /dev/zero)
//   a socket                     kReadRefusedOther
//   more than max_bytes          "File too large (os error 27)" (EFBIG; a file whose size says so
//                                is refused unread)
// and the system's error for a file that cannot be opened or read. Opened read-only, close-on-exec.
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                             Links links = Links::refuse);
inline constexpr std::string_view kReadRefusedFifo = "not a regular file: a FIFO";
inline constexpr std::string_view kReadRefusedDevice = "not a regular file: a device";
inline constexpr std::string_view kReadRefusedLink = "not a regular file: a link";
inline constexpr std::string_view kReadRefusedDanglingLink = "not a regular file: a link to a missing file";
inline constexpr std::string_view kReadRefusedOther = "not a regular file";

// The reader's opening alone, for a caller that streams a file it cannot hold whole (a digest):
// the same refusals but the size's, the same flags.
Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, Links links = Links::refuse);

// Opens a file for writing with `flags` (O_WRONLY or O_RDWR, with O_CREAT, O_EXCL, O_TRUNC as
// wanted; close-on-exec is added) and refuses, without waiting and before anything is truncated or
// written, what is not a regular file: the reader's refusals but the size's (with O_CREAT a followed
// link to nothing creates the file it names). The descriptor is non-blocking, which a regular file
// ignores.
Result<UniqueFd, IoError> open_regular_for_writing(const std::filesystem::path& path, int flags, mode_t mode,
                                                   Links links = Links::refuse);

// Creates the file or truncates it (close-on-exec; mode before the umask), writes all of the bytes
// and closes it, reporting a delayed write error from the close; what is not a regular file is
// refused as open_regular_for_writing refuses it, untouched. Not atomic: for files that readers
// must never see half-written, use tf::replace_file_atomically.
Status<IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666,
                                 Links links = Links::refuse);

}  // namespace tf
