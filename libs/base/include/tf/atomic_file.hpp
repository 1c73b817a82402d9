#pragma once
// Whole-file replacement that never leaves a half-written target: the content goes to a temporary
// file beside the target (same folder, so the rename stays on one file system), is flushed to
// disk, and is then renamed over the target; the folder is flushed too, so the rename survives a
// crash. Readers see either the old file or the new one, never a mix.
//
//   auto st = tf::replace_file_atomically(dir / "state.json", text);
//   if (!st) tf::diag::log("write failed: {}", st.error().display());

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "tf/fd_io.hpp"
#include "tf/io_error.hpp"
#include "tf/result.hpp"

namespace tf {

struct AtomicWriteOptions {
  // The temporary file; empty: the target's path with ".tmp" appended.
  std::filesystem::path temp_path{};
  // Permission bits of a newly created file, before the process's umask.
  mode_t mode = 0666;
  // A regular file replaced keeps its permission bits (a file the user chose keeps the mode it had);
  // `mode` is then for a file made where there was none.
  bool keep_mode = false;
  // When temp_path is empty: a temporary file of this call's own, "<target>.tmp-<pid>-<n>",
  // created exclusively, so that writers of one target never share a temporary file.
  bool unique_temp = false;
  // Creates the target's missing parent folders first (permission bits 0777 before the umask).
  bool create_parent = false;
  // A link at target: refused, it is replaced by the new file like anything else standing there
  // (files of run state and secrets); followed, the file it leads to is replaced and the link stays
  // (files a user may keep in a dotfile manager). Followed, the temporary file (unless temp_path
  // names one) is made beside that file, so the rename stays on its file system; that file (target
  // itself when it is no link) may be missing (it is created; its folder must exist) or a regular
  // file, and anything else there (a FIFO, a device, a folder) is refused as tf::not_a_regular_file
  // names it, untouched.
  Links links = Links::refuse;
};

// Writes content to the temporary file (created or truncated, close-on-exec; refused unless it is
// a regular file, as tf::open_regular_for_writing refuses, so a FIFO there never holds the write;
// whatever stands at target itself is replaced by the rename, unless links are followed), flushes
// it, renames it over target (or the file a followed link leads to) and flushes that folder, after
// creating the target's folder when asked to. The first error is returned; on any
// error the temporary file is removed (unless it was refused: what was there stays) and the
// target is left as it was.
Status<IoError> replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                                        const AtomicWriteOptions& options = {});

}  // namespace tf
