#pragma once
// The install guard's failures, each with its fixed text: the duplicate-copy commands' (the page
// shows the text) and the move's (the failure dialog shows it inside its message). A detail is
// what a lower layer said (a path, a system error, a tool's failure), placed into the fixed text.

#include <string>
#include <utility>

namespace tallowfinch::install_guard {

class GuardError {
 public:
  enum class Kind {
    // The duplicate copies.
    unresolvable_path,  // "{path}: {system error}" (the path is the detail, the error the cause)
    invalid_utf8_path,  // "path contains invalid UTF-8 characters"
    no_longer_listed,   // "that copy is no longer listed"
    running_copy,       // "refusing to touch the running copy"
    not_on_volume,      // "not on a volume"
    detach_failed,      // the detach tool's failure, as it was given
    disk_image_busy,    // "the disk image is busy"
    trash_failed,       // the Trash's failure, as it was given
    // The move into the Applications folder.
    no_parent_folder,     // "destination has no parent folder"
    folder_not_writable,  // "this Mac account can't add apps to {folder}"
    copy_failed,          // "copying tallowFinch failed: {copy's failure}"
    copy_not_verified,    // "the copy did not verify ({what failed}); your existing copy was left alone"
    old_copy_kept,        // "couldn't move the older tallowFinch to the Trash ({failure}); it was left alone"
    not_put_in_place,     // "couldn't put the new copy in place: {system error}"
  };

  explicit GuardError(Kind kind, std::string detail = {}, std::string cause = {})
      : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::string& cause() const { return cause_; }
  std::string display() const;

  bool operator==(const GuardError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  std::string cause_;
};

}  // namespace tallowfinch::install_guard
