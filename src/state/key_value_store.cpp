#include "state/key_value_store.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "app_identity.hpp"
#include "tf/atomic_file.hpp"
#include "tf/diag.hpp"
#include "tf/fd_io.hpp"
#include "tf/io_error.hpp"
#include "tf/platform/user_folders.hpp"

namespace tallowfinch::state {
namespace {

struct ReadOutcome {
  bool exists = false;
  std::string bytes;
};

using Kind = StoreError::Kind;

StoreError too_large(const std::filesystem::path& file) {
  return StoreError(Kind::too_large, file.string(), std::to_string(max_store_file_size));
}

// The whole file, read through a link to a regular file (a store kept in a dotfile manager), refused
// when it is larger than a store file may be. A link that leads nowhere reads as no file: a save
// creates the file it names.
tf::Result<ReadOutcome, StoreError> read_whole_file(const std::filesystem::path& file) {
  auto read = tf::read_whole_file(file, max_store_file_size, tf::Links::follow);
  if (read) return ReadOutcome{true, std::move(read).value()};
  if (read.error().code == ENOENT) return ReadOutcome{};
  if (read.error() == tf::IoError::other(std::string(tf::kReadRefusedDanglingLink))) return ReadOutcome{};
  if (read.error().code == EFBIG) return tf::err(too_large(file));
  return tf::err(StoreError(Kind::cannot_read, file.string(), read.error().reason()));
}

// A store file is written whole beside the file it is (the file a link leads to: the link stays; a
// temporary file of this call's own; the store's folder created when missing) and renamed over it.
const tf::AtomicWriteOptions kStoreWrite{
    .mode = 0600, .unique_temp = true, .create_parent = true, .links = tf::Links::follow};

// The copy kept of a store whose record does not read: beside the file the store is (through a link,
// the file it leads to), as the set-aside of a file that does not read.
const tf::AtomicWriteOptions kCopyWrite{.mode = 0600, .unique_temp = true};

bool is_link(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// For a link that leads to a missing file in a folder that is missing too: that folder. A save cannot
// create it (no folder outside the application's own is made).
std::optional<std::filesystem::path> missing_folder_of_link(const std::filesystem::path& file) {
  if (!is_link(file)) return std::nullopt;
  auto destination = tf::link_destination(file);
  if (!destination) return std::nullopt;
  struct stat st {};
  if (::lstat(destination->c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  std::filesystem::path folder = destination->parent_path();
  if (folder.empty() || ::stat(folder.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  return folder;
}

}  // namespace

std::filesystem::path default_store_folder() { return tf::platform::data_home() / kAppIdentifier; }

JsonFileStore::JsonFileStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path JsonFileStore::unreadable_path() const {
  auto p = file_;
  p += ".unreadable";
  return p;
}

// The store's whole object: none when there is no file; an error when the file cannot be read or
// does not hold a JSON object.
tf::Result<std::optional<tf::json::Value>, StoreError> JsonFileStore::read_object() const {
  TF_ASSIGN_OR_RETURN(const ReadOutcome read, read_whole_file(file_));
  if (!read.exists) return std::optional<tf::json::Value>{};
  auto parsed = tf::json::parse(read.bytes);
  if (!parsed) return tf::err(StoreError(Kind::cannot_parse, file_.string(), parsed.error().message));
  if (!parsed->is_object()) return tf::err(StoreError(Kind::not_an_object, file_.string()));
  return std::optional<tf::json::Value>{std::move(parsed).value()};
}

void JsonFileStore::complain(std::string text) {
  if (text == last_complaint_) return;
  tf::diag::line(text);
  last_complaint_ = std::move(text);
}

tf::Status<StoreError> JsonFileStore::set_aside(const StoreError& why) {
  // Only a file is the store's to move: a folder in its place is left alone, and saves fail.
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) return tf::Unit{};
  if (S_ISDIR(st.st_mode)) {
    return tf::err(StoreError(Kind::cannot_read, file_.string(), tf::IoError::from_errno(EISDIR).reason()));
  }
  // A link to a regular file: that file is the store, moved aside beside itself (the rename stays on
  // its file system); the link stays, and the next save writes a fresh file where it leads. Any other
  // link (to a FIFO, a device, a folder, round in a loop) is moved aside itself: what it leads to is
  // never touched.
  std::filesystem::path moved = file_;
  if (S_ISLNK(st.st_mode)) {
    struct stat lead {};
    if (auto destination = tf::link_destination(file_);
        destination && ::lstat(destination->c_str(), &lead) == 0 && S_ISREG(lead.st_mode)) {
      moved = *destination;
    }
  }
  std::filesystem::path aside = moved;
  aside += ".unreadable";
  if (::rename(moved.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return tf::Unit{};
    return tf::err(StoreError(Kind::cannot_set_aside, file_.string(), tf::IoError::last().reason()));
  }
  tf::diag::log("settings store set aside as {}: {}", aside.string(), why.display());
  last_complaint_.clear();
  return tf::Unit{};
}

tf::Result<std::optional<tf::json::Value>, StoreError> JsonFileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto read = read_object();
  if (!read) {
    complain("settings store not read: " + read.error().display());
    return tf::err(std::move(read).error());
  }
  std::optional<tf::json::Value> object = std::move(read).value();
  if (!object) {
    if (is_link(file_)) {
      const auto destination = tf::link_destination(file_);
      if (auto folder = missing_folder_of_link(file_)) {
        complain(
            fmt::format("settings store {} is a link to a missing file {} in the missing folder {}: nothing read, "
                        "and a save fails until that folder exists",
                        file_.string(), destination->string(), folder->string()));
      } else {
        complain(fmt::format("settings store {} is a link to a missing file{}{}: nothing read, a save creates it",
                             file_.string(), destination ? " " : "", destination ? destination->string() : ""));
      }
    } else {
      last_complaint_.clear();
    }
    return std::optional<tf::json::Value>{};
  }
  last_complaint_.clear();
  auto it = object->find(key);
  if (it == object->end()) return std::optional<tf::json::Value>{};
  return std::optional<tf::json::Value>{std::move(*it)};
}

tf::Status<StoreError> JsonFileStore::set(std::string_view key, tf::json::Value value) {
  std::lock_guard lock(mutex_);
  tf::json::Value object = tf::json::Value::object();
  if (auto stored = read_object(); !stored) {
    // Nothing of it can be kept in the store: it goes aside and a fresh file takes its place.
    TF_RETURN_IF_ERROR(set_aside(stored.error()));
    copy_owed_ = false;
  } else if (stored->has_value()) {
    // A record that does not read is never written over before a copy of it is kept.
    if (copy_owed_) {
      TF_RETURN_IF_ERROR(keep_copy());
    }
    object = std::move(**stored);
  } else {
    copy_owed_ = false;  // the file is gone: nothing of it is lost
  }
  object[std::string(key)] = std::move(value);
  auto written = tf::replace_file_atomically(file_, tf::json::to_text(object), kStoreWrite);
  if (!written) {
    if (written.error().code == ENOENT) {
      if (auto folder = missing_folder_of_link(file_)) {
        return tf::err(StoreError(Kind::folder_missing, file_.string(), folder->string()));
      }
    }
    return tf::err(StoreError(Kind::cannot_write, file_.string(), written.error().reason()));
  }
  return tf::Unit{};
}

void JsonFileStore::keep_unreadable_copy() {
  std::lock_guard lock(mutex_);
  auto stored = read_object();
  if (!stored) {
    (void)set_aside(stored.error());
    return;
  }
  if (!stored->has_value()) return;
  // The file itself is readable (only a value in it is not): the store keeps it, a copy goes beside.
  (void)keep_copy();
}

std::filesystem::path JsonFileStore::copy_path() const {
  auto destination = tf::link_destination(file_);
  if (!destination) return unreadable_path();
  *destination += ".unreadable";
  return *destination;
}

tf::Status<StoreError> JsonFileStore::keep_copy() {
  auto read = read_whole_file(file_);
  if (!read) {
    // Not read now: no save writes over it (a save sets aside a file that does not read, whole).
    copy_owed_ = true;
    return tf::err(std::move(read).error());
  }
  if (!read->exists) {
    copy_owed_ = false;  // gone: nothing of it is lost
    return tf::Unit{};
  }
  const std::filesystem::path copy = copy_path();
  if (auto copied = tf::replace_file_atomically(copy, read->bytes, kCopyWrite); !copied) {
    if (!copy_owed_) {
      tf::diag::log(
          "settings store {}: a stored record that does not read is not used; no copy kept: {}; no save writes over it "
          "until a copy is kept as {}",
          file_.string(), copied.error().display(), copy.string());
    }
    copy_owed_ = true;
    return tf::err(StoreError(Kind::uncopied_record, file_.string(), copy.string() + ": " + copied.error().reason()));
  }
  copy_owed_ = false;
  tf::diag::log("settings store {}: a stored record that does not read is not used; a copy is kept as {}",
                file_.string(), copy.string());
  return tf::Unit{};
}

}  // namespace tallowfinch::state
