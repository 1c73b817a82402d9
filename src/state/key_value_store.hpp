#pragma once
// The settings-store plug-in's contract: one JSON object of keys and values kept in one file.
// JsonFileStore is the file-backed store; tests may give an in-memory one.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/errors.hpp"
#include "tf/json.hpp"
#include "tf/result.hpp"

namespace tallowfinch::state {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // Reads the store and gives the value under key; none when the file or the key does not exist.
  // A file that cannot be read or is not a JSON object is an error.
  virtual tf::Result<std::optional<tf::json::Value>, StoreError> get(std::string_view key) = 0;
  // Sets key to value and saves the whole store; the other keys stay as they were.
  virtual tf::Status<StoreError> set(std::string_view key, tf::json::Value value) = 0;
  // For a stored value that could not be read: keeps the store's current content beside it (and
  // saves are refused while that fails). A store file that cannot be read at all is moved aside, so
  // the next save starts a fresh one.
  virtual void keep_unreadable_copy() = 0;
};

// The file of the settings store: "tallowfinch.settings.json" in the plug-in's folder for the
// application ($XDG_DATA_HOME, else ~/.local/share, joined with the application identifier).
inline constexpr std::string_view settings_store_file_name = "tallowfinch.settings.json";
std::filesystem::path default_store_folder();

// A store file larger than this is not read: it cannot be ours.
inline constexpr std::size_t max_store_file_size = 4 * 1024 * 1024;

// A store kept in one file, which may be a link to a regular file elsewhere (a dotfile manager's):
// it is read through the link, and a save keeps the link and replaces the file it leads to. Saving
// writes a temporary file beside that file and renames it into place, so a reader never sees half a
// file; the store's folder is created when missing. A file that cannot be read for any reason (no
// access, too large, not JSON, nested too deeply, not an object, a FIFO or a device) is renamed to
// "<name>.unreadable" before a save writes a fresh one: for a link to a regular file, that file
// beside itself (the link stays); for a link to anything else, the link. A link that leads nowhere
// reads as no store, and a save creates the file it names. Each file refused or set aside gets a
// line in the log (a refusal once until the store reads again); nothing of its content is logged.
// A file that reads but holds a record that does not read is kept, with a copy beside the file it is
// (keep_unreadable_copy); while no copy could be kept, a save tries again and is refused when it
// cannot, so the record is never written over without one. A link to a missing file in a missing
// folder is neither read nor saved: the line and the save's error name that folder, which is not
// made.
class JsonFileStore final : public KeyValueStore {
 public:
  explicit JsonFileStore(std::filesystem::path file);

  tf::Result<std::optional<tf::json::Value>, StoreError> get(std::string_view key) override;
  tf::Status<StoreError> set(std::string_view key, tf::json::Value value) override;
  void keep_unreadable_copy() override;

  const std::filesystem::path& path() const { return file_; }
  std::filesystem::path unreadable_path() const;

 private:
  tf::Result<std::optional<tf::json::Value>, StoreError> read_object() const;
  tf::Status<StoreError> set_aside(const StoreError& why);
  // Where the copy of a record that does not read goes: "<name>.unreadable" beside the file the store
  // is (through a link, the file it leads to).
  std::filesystem::path copy_path() const;
  // Copies the store's file there, with a line; when that fails, a line (once) and saves are refused
  // (copy_owed_) until a copy is kept or the file is gone.
  tf::Status<StoreError> keep_copy();
  // Logs a refusal unless it is the one logged last (a page polls the store).
  void complain(std::string text);

  std::filesystem::path file_;
  std::mutex mutex_;            // one file operation at a time within this process
  std::string last_complaint_;  // under mutex_
  bool copy_owed_ = false;      // under mutex_: a record that does not read has no copy kept yet
};

}  // namespace tallowfinch::state
