/*
 * Key-value stores kept as JSON objects on disk. StoreCollection resolves a relative file name
 * under its directory, the configured one or the data home plus the identifier, and refuses
 * absolute names and any "..". It caches stores by normalised path, so every open of one file
 * shares one Store. Each Store guards its object with a mutex; changes stay in memory until save
 * writes the whole object atomically.
 */
#include "tf/shell/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tf/atomic_file.hpp"
#include "tf/platform/user_folders.hpp"

namespace tf::shell {
namespace fs = std::filesystem;

Store::Store(std::string path, json::Value entries) : path_(std::move(path)), entries_(std::move(entries)) {}

std::optional<json::Value> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing that the lock protects.
  return *it;
}

void Store::set(std::string key, json::Value value) {
  std::lock_guard lock(mutex_);
  // Inserts a new key or overwrites an existing one.
  entries_[std::move(key)] = std::move(value);
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

json::Value Store::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

Status<std::string> Store::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Serialised under the lock, written after releasing it, so disk I/O does not block other
    // calls.
    text = json::to_text(entries_);
  }
  auto written = replace_file_atomically(path_, text, {.mode = 0600, .unique_temp = true, .create_parent = true});
  if (!written) return err(fmt::format("failed to write {}: {}", path_, written.error().reason()));
  return Unit{};
}

StoreCollection::StoreCollection(StoreOptions options, std::string identifier)
    : options_(std::move(options)), identifier_(std::move(identifier)) {}

std::string StoreCollection::directory() const {
  if (options_.directory) return *options_.directory;
  return (platform::data_home() / identifier_).string();
}

Result<std::shared_ptr<Store>, std::string> StoreCollection::open(std::string_view file) {
  fs::path name(file);
  // Refused names include "a/../b", even though it would stay inside the directory.
  if (file.empty() || name.is_absolute()) return err(fmt::format("invalid store path {}", file));
  for (const auto& part : name) {
    if (part == "..") return err(fmt::format("invalid store path {}", file));
  }
  std::string dir = directory();
  // Normalising merges spellings such as "./a" and "a" into one cache key.
  std::string path = (fs::path(dir) / name).lexically_normal().string();

  std::lock_guard lock(mutex_);
  // The lock is held through the read, so two threads opening one file get the same Store.
  if (auto it = open_.find(path); it != open_.end()) return it->second;
  json::Value entries = json::Value::object();
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty store; the file first appears on save.
  if (in) {
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return err(fmt::format("failed to read store {}", path));
    auto parsed = json::parse(buffer.str());
    if (!parsed) return err(fmt::format("failed to read store {}: {}", path, parsed.error().message));
    // The file's top level must be a JSON object.
    if (!parsed->is_object()) return err(fmt::format("failed to read store {}: not a JSON object", path));
    entries = std::move(parsed).value();
  } else if (std::error_code ec; fs::exists(path, ec)) {
    return err(fmt::format("failed to read store {}", path));
  }
  auto store = std::make_shared<Store>(path, std::move(entries));
  open_.emplace(path, store);
  return store;
}

}  // namespace tf::shell
