#include "nightweave_core/keystore/key_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tf/atomic_file.hpp"
#include "tf/encoding.hpp"
#include "tf/fd_io.hpp"
#include "tf/io_error.hpp"
#include "tf/platform/user_folders.hpp"
#include "tf/unique_fd.hpp"

namespace nightweave_core::keystore {
namespace {

namespace fs = std::filesystem;

KeyStoreError os_error(int code) { return KeyStoreError::unavailable(tf::IoError::from_errno(code).display()); }

tf::Result<std::string, KeyStoreError> read_key_file(const fs::path& path) {
  auto read = tf::read_whole_file(path, 1u << 20);  // far beyond any key set
  if (!read) return tf::err(read.error().code == EFBIG ? KeyStoreError::invalid() : os_error(read.error().code));
  std::string text = std::move(*read);
  // Bytes that are not UTF-8 are a damaged key file like any other unparsable text, as they are
  // for the secret-store item.
  if (!tf::is_valid_utf8(text)) return tf::err(KeyStoreError::invalid());
  return text;
}

}  // namespace

std::string KeyStoreError::display() const {
  if (kind == Kind::InvalidStoredKeys) return "invalid stored keys";
  return "keystore unavailable: " + detail;
}

std::optional<fs::path> home_from_environment() { return tf::platform::home_folder(); }

std::optional<fs::path> fallback_key_path(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  return *home / ".nightweave" / "node-keys.json";
}

tf::Result<std::optional<StoredKeys>, KeyStoreError> read_fallback_keys(const KeyStoreContext& ctx) {
  auto path = fallback_key_path(ctx.home);
  if (!path) return tf::err(KeyStoreError::unavailable("no home dir"));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // Only a file that is certainly not there counts as absent; anything else is a failure.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<StoredKeys>{};
    return tf::err(os_error(errno));
  }
  auto text = read_key_file(*path);
  if (!text) return tf::err(std::move(text).error());
  auto keys = read_stored_keys_json(*text);
  if (!keys) return tf::err(KeyStoreError::invalid());
  return std::optional<StoredKeys>{std::move(*keys)};
}

tf::Status<KeyStoreError> write_fallback_keys(const KeyStoreContext& ctx, const StoredKeys& keys) {
  auto path = fallback_key_path(ctx.home);
  if (!path) return tf::err(KeyStoreError::unavailable("no home dir"));
  std::string text = write_stored_keys_json(keys);

  fs::path folder = path->parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tf::err(os_error(ec.value()));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return tf::err(os_error(errno));
  if (::chmod(folder.c_str(), 0700) != 0) return tf::err(os_error(errno));

  // A fresh temporary file (created exclusively, so no link is followed), filled, synced and
  // renamed over the old file: a reader sees the old keys or the new ones, never a torn file.
  auto written = tf::replace_file_atomically(*path, text, {.mode = 0600, .unique_temp = true});
  if (!written) return tf::err(KeyStoreError::unavailable(written.error().display()));
  return tf::Unit{};
}

tf::Status<KeyStoreError> store_stored_keys(const KeyStoreContext& ctx, const StoredKeys& keys) {
  std::string text = write_stored_keys_json(keys);
  if (ctx.secrets.set(key_service, key_account, text)) return tf::Unit{};
  // The store's own error is dropped: the file takes the keys instead.
  return write_fallback_keys(ctx, keys);
}

tf::Result<StoredKeys, KeyStoreError> load_or_generate_stored_keys(const KeyStoreContext& ctx,
                                                                   const std::function<StoredKeys()>& make_keys) {
  auto item = ctx.secrets.find(key_service, key_account);
  if (item && item->has_value()) {
    const std::string& text = **item;
    if (!tf::is_valid_utf8(text)) return tf::err(KeyStoreError::invalid());
    auto keys = read_stored_keys_json(text);
    if (!keys) return tf::err(KeyStoreError::invalid());
    return std::move(*keys);
  }

  // The item is missing, or the store could not say: the file may hold the keys.
  std::optional<StoredKeys> from_file;
  if (ctx.home) {
    auto read = read_fallback_keys(ctx);
    if (!read) return tf::err(std::move(read).error());
    from_file = std::move(*read);
  }
  if (from_file) return std::move(*from_file);

  if (!item) {
    // The store may well hold the machine's keys; making new ones would replace its identity.
    if (!ctx.home) return tf::err(KeyStoreError::unavailable("no home dir"));
    return tf::err(KeyStoreError::unavailable(item.error().message));
  }

  StoredKeys fresh = make_keys();
  if (auto stored = store_stored_keys(ctx, fresh); !stored) return tf::err(std::move(stored).error());
  return fresh;
}

tf::Status<KeyStoreError> require_machine_stored_keys(const KeyStoreContext& ctx, const StoredKeys& keys,
                                                      const std::function<StoredKeys()>& make_keys) {
  auto loaded = load_or_generate_stored_keys(ctx, make_keys);
  if (!loaded) return tf::err(std::move(loaded).error());
  if (loaded->sign_public == keys.sign_public && loaded->box_public == keys.box_public) return tf::Unit{};
  return tf::err(KeyStoreError::unavailable("node re-bind requires machine key from OS keystore"));
}

StoredKeys to_stored(const crypto::NodeKeys& keys) {
  return StoredKeys{keys.box_private, keys.box_public, keys.sign_private, keys.sign_public};
}

crypto::NodeKeys from_stored(StoredKeys stored) {
  return crypto::NodeKeys{std::move(stored.box_private), std::move(stored.box_public), std::move(stored.sign_private),
                          std::move(stored.sign_public)};
}

namespace {
StoredKeys generate_stored() { return to_stored(crypto::NodeKeys::generate()); }
}  // namespace

tf::Result<crypto::NodeKeys, KeyStoreError> load_or_generate_keys(const KeyStoreContext& ctx) {
  auto stored = load_or_generate_stored_keys(ctx, generate_stored);
  if (!stored) return tf::err(std::move(stored).error());
  return from_stored(std::move(stored).value());
}

tf::Status<KeyStoreError> store_keys(const KeyStoreContext& ctx, const crypto::NodeKeys& keys) {
  return store_stored_keys(ctx, to_stored(keys));
}

tf::Status<KeyStoreError> require_machine_keys(const KeyStoreContext& ctx, const crypto::NodeKeys& keys) {
  return require_machine_stored_keys(ctx, to_stored(keys), generate_stored);
}

}  // namespace nightweave_core::keystore
