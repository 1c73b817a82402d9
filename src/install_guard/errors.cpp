/*
 * Turns each failure kind into its fixed user-facing text, inserting the detail and, for an
 * unresolvable path, the cause.
 */
#include "install_guard/errors.hpp"

namespace tallowfinch::install_guard {

std::string GuardError::display() const {
  switch (kind_) {
    // For example, detail "/x/t.app" with cause "No such file or directory" gives "/x/t.app: No
    // such file or directory".
    case Kind::unresolvable_path: return detail_ + ": " + cause_;
    case Kind::invalid_utf8_path: return "path contains invalid UTF-8 characters";
    case Kind::no_longer_listed: return "that copy is no longer listed";
    case Kind::running_copy: return "refusing to touch the running copy";
    case Kind::not_on_volume: return "not on a volume";
    case Kind::detach_failed:
    case Kind::trash_failed: return detail_;
    case Kind::disk_image_busy: return "the disk image is busy";
    case Kind::no_parent_folder: return "destination has no parent folder";
    case Kind::folder_not_writable: return "this Mac account can't add apps to " + detail_;
    case Kind::copy_failed: return "copying tallowFinch failed: " + detail_;
    case Kind::copy_not_verified: return "the copy did not verify (" + detail_ + "); your existing copy was left alone";
    case Kind::old_copy_kept:
      return "couldn't move the older tallowFinch to the Trash (" + detail_ + "); it was left alone";
    case Kind::not_put_in_place: return "couldn't put the new copy in place: " + detail_;
  }
  // Reached only for a value outside the enumerators, since every listed kind returns above.
  return detail_;
}

}  // namespace tallowfinch::install_guard
