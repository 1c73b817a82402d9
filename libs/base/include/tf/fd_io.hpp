#pragma once
// Whole reads and writes through file descriptors: every write retried until all bytes are out,
// every read bounded, each descriptor owned by a tf::UniqueFd and closed with its error checked.
//
//   auto text = tf::read_whole_file(path, 1 << 20);   // EFBIG when the file holds more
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

// Opens the file read-only (close-on-exec) and reads it whole, at most max_bytes.
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates the file or truncates it (close-on-exec; mode before the umask), writes all of the bytes
// and closes it, reporting a delayed write error from the close. Not atomic: for files that
// readers must never see half-written, use tf::replace_file_atomically.
Status<IoError> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

}  // namespace tf
