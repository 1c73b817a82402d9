#include "state/key_value_store.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tf/atomic_file.hpp"
#include "tf/io_error.hpp"
#include "tf/platform/user_folders.hpp"

namespace tallowfinch::state {
namespace {

struct ReadOutcome {
  bool exists = false;
  std::string bytes;
};

std::string too_large_text(const std::filesystem::path& file) {
  return fmt::format("cannot read {}: larger than {} bytes", file.string(), max_store_file_size);
}

// The whole file, refused unread when it is larger than a store file may be.
tf::Result<ReadOutcome, std::string> read_whole_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome{};
    return tf::err(fmt::format("cannot read {}: {}", file.string(), tf::IoError::last().reason()));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(max_store_file_size)) {
    ::close(fd);
    return tf::err(too_large_text(file));
  }
  ReadOutcome out{true, {}};
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return tf::err(fmt::format("cannot read {}: {}", file.string(), tf::IoError::from_errno(e).reason()));
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    if (out.bytes.size() > max_store_file_size) {  // it grew while being read
      ::close(fd);
      return tf::err(too_large_text(file));
    }
  }
  ::close(fd);
  return out;
}

// Writes bytes to a temporary file beside target and renames it over target.
tf::Status<std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return tf::err(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
  auto written = tf::replace_file_atomically(target, bytes, {.mode = 0600, .unique_temp = true});
  if (!written) return tf::err(fmt::format("cannot write {}: {}", target.string(), written.error().reason()));
  return tf::Unit{};
}

}  // namespace

std::filesystem::path default_store_folder() { return tf::platform::data_home() / application_identifier; }

JsonFileStore::JsonFileStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path JsonFileStore::unreadable_path() const {
  auto p = file_;
  p += ".unreadable";
  return p;
}

// The store's whole object: none when there is no file; an error when the file cannot be read or
// does not hold a JSON object.
tf::Result<std::optional<tf::json::Value>, std::string> JsonFileStore::read_object() const {
  auto read = read_whole_file(file_);
  if (!read) return tf::err(std::move(read).error());
  if (!read->exists) return std::optional<tf::json::Value>{};
  auto parsed = tf::json::parse(read->bytes);
  if (!parsed) return tf::err(fmt::format("cannot parse {}: {}", file_.string(), parsed.error().message));
  if (!parsed->is_object()) return tf::err(fmt::format("{} does not hold a JSON object", file_.string()));
  return std::optional<tf::json::Value>{std::move(parsed).value()};
}

tf::Status<std::string> JsonFileStore::set_aside() const {
  // Only a file is the store's to move: a folder in its place is left alone, and saves fail.
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return tf::err(fmt::format("cannot read {}: {}", file_.string(), tf::IoError::from_errno(EISDIR).reason()));
  }
  if (::rename(file_.c_str(), unreadable_path().c_str()) != 0 && errno != ENOENT) {
    return tf::err(fmt::format("cannot set aside {}: {}", file_.string(), tf::IoError::last().reason()));
  }
  return tf::Unit{};
}

tf::Result<std::optional<tf::json::Value>, std::string> JsonFileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto object = read_object();
  if (!object) return tf::err(std::move(object).error());
  if (!object->has_value()) return std::optional<tf::json::Value>{};
  auto it = (*object)->find(key);
  if (it == (*object)->end()) return std::optional<tf::json::Value>{};
  return std::optional<tf::json::Value>{std::move(*it)};
}

tf::Status<std::string> JsonFileStore::set(std::string_view key, tf::json::Value value) {
  std::lock_guard lock(mutex_);
  tf::json::Value object = tf::json::Value::object();
  if (auto stored = read_object(); !stored) {
    // Nothing of it can be kept in the store: it goes aside and a fresh file takes its place.
    if (auto aside = set_aside(); !aside) return aside;
  } else if (stored->has_value()) {
    object = std::move(**stored);
  }
  object[std::string(key)] = std::move(value);
  return replace_file(file_, tf::json::to_text(object));
}

void JsonFileStore::keep_unreadable_copy() {
  std::lock_guard lock(mutex_);
  auto stored = read_object();
  if (!stored) {
    (void)set_aside();
    return;
  }
  if (!stored->has_value()) return;
  // The file itself is readable (only a value in it is not): the store keeps it, a copy goes beside.
  auto read = read_whole_file(file_);
  if (read && read->exists) (void)replace_file(unreadable_path(), read->bytes);
}

}  // namespace tallowfinch::state
