#pragma once
// The settings-store plug-in: JSON key-value files in the application's data folder
// ($XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>). One object per file is kept
// between calls; saving replaces the file atomically (temporary file beside it, then rename).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tf/json.hpp"
#include "tf/result.hpp"

namespace tf::shell {

struct StoreOptions {
  std::optional<std::string> directory;  // overrides the data folder (tests)
};

class Store {
 public:
  explicit Store(std::string path, json::Value entries);
  std::optional<json::Value> get(std::string_view key) const;
  void set(std::string key, json::Value value);
  bool remove(std::string_view key);
  json::Value entries() const;  // a copy of the whole object
  // Writes the whole object to the file, creating its folder. Error: the display text.
  Status<std::string> save() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  mutable std::mutex mutex_;
  json::Value entries_;
};

class StoreCollection {
 public:
  StoreCollection(StoreOptions options, std::string identifier);
  // The store of a relative file name; loads the file when it is first opened. Errors: a name
  // that is absolute or climbs out of the folder, a file that is not a JSON object.
  Result<std::shared_ptr<Store>, std::string> open(std::string_view file);
  std::string directory() const;

 private:
  StoreOptions options_;
  std::string identifier_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> open_;
};

}  // namespace tf::shell
