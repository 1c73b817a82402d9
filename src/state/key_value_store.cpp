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

namespace tallowfinch::state {
namespace {

struct ReadOutcome {
  bool exists = false;
  std::string bytes;
};

tf::Result<ReadOutcome, std::string> read_whole_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome{};
    return tf::err(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
  }
  ReadOutcome out{true, {}};
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return tf::err(fmt::format("cannot read {}: {}", file.string(), std::strerror(e)));
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes bytes to a temporary file beside target and renames it over target.
tf::Status<std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return tf::err(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
  auto temp = target;
  temp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tf::err(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
  auto fail = [&](int e) -> tf::Status<std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return tf::err(fmt::format("cannot write {}: {}", target.string(), std::strerror(e)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return tf::err(fmt::format("cannot write {}: {}", target.string(), std::strerror(e)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return tf::err(fmt::format("cannot write {}: {}", target.string(), std::strerror(e)));
  }
  return tf::Unit{};
}

}  // namespace

std::filesystem::path default_store_folder() {
  std::filesystem::path base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr && home[0] != '\0' ? home : ".") / ".local" / "share";
  }
  return base / application_identifier;
}

JsonFileStore::JsonFileStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path JsonFileStore::unreadable_path() const {
  auto p = file_;
  p += ".unreadable";
  return p;
}

tf::Result<std::optional<tf::json::Value>, std::string> JsonFileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto read = read_whole_file(file_);
  if (!read) return tf::err(std::move(read).error());
  if (!read->exists) return std::optional<tf::json::Value>{};
  auto parsed = tf::json::parse(read->bytes);
  if (!parsed) return tf::err(fmt::format("cannot parse {}: {}", file_.string(), parsed.error().message));
  if (!parsed->is_object()) return tf::err(fmt::format("{} does not hold a JSON object", file_.string()));
  auto it = parsed->find(key);
  if (it == parsed->end()) return std::optional<tf::json::Value>{};
  return std::optional<tf::json::Value>{std::move(*it)};
}

tf::Status<std::string> JsonFileStore::set(std::string_view key, tf::json::Value value) {
  std::lock_guard lock(mutex_);
  auto read = read_whole_file(file_);
  if (!read) return tf::err(std::move(read).error());
  tf::json::Value object = tf::json::Value::object();
  if (read->exists) {
    auto parsed = tf::json::parse(read->bytes);
    if (parsed && parsed->is_object()) {
      object = std::move(parsed).value();
    } else {
      // Nothing of it can be kept in the store; keep the bytes beside it before replacing them.
      (void)replace_file(unreadable_path(), read->bytes);
    }
  }
  object[std::string(key)] = std::move(value);
  return replace_file(file_, tf::json::to_text(object));
}

void JsonFileStore::keep_unreadable_copy() {
  std::lock_guard lock(mutex_);
  auto read = read_whole_file(file_);
  if (!read || !read->exists) return;
  (void)replace_file(unreadable_path(), read->bytes);
}

}  // namespace tallowfinch::state
