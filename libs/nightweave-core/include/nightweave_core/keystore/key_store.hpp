#pragma once
// Keeps the node keys across launches: one secret-store item (service "nightweave", account
// "node-keys-v1"), with the file "$HOME/.nightweave/node-keys.json" where the store cannot take
// them. New keys are made only when the store definitely holds no item and no file exists; any
// doubt (a refused or locked store, a damaged item or file) is a failure, so a machine's identity
// is never replaced by accident. Every operation blocks: call it off the event-loop thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/keystore/stored_keys.hpp"
#include "tf/platform/secret_store.hpp"
#include "tf/result.hpp"

namespace nightweave_core::keystore {

inline constexpr std::string_view key_service = "nightweave";
inline constexpr std::string_view key_account = "node-keys-v1";

struct KeyStoreError {
  enum class Kind { InvalidStoredKeys, Unavailable };
  Kind kind = Kind::InvalidStoredKeys;
  std::string detail;  // the text carried by Unavailable

  static KeyStoreError invalid() { return {Kind::InvalidStoredKeys, {}}; }
  static KeyStoreError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }

  // "invalid stored keys" or "keystore unavailable: " followed by the detail.
  std::string display() const;
  bool operator==(const KeyStoreError&) const = default;
};

// Where the store reaches the system: the secret store and the home folder (none: a context made
// without one, which keeps no file).
struct KeyStoreContext {
  tf::platform::SecretStore& secrets;
  std::optional<std::filesystem::path> home;
};

// The user's home folder (tf::platform::home_folder: $HOME, else the password database, else the
// folder of an account without one). Always a folder.
std::optional<std::filesystem::path> home_from_environment();

// $HOME/.nightweave/node-keys.json; none without a home folder.
std::optional<std::filesystem::path> fallback_key_path(const std::optional<std::filesystem::path>& home);

// The file's keys; none when the file does not exist.
tf::Result<std::optional<StoredKeys>, KeyStoreError> read_fallback_keys(const KeyStoreContext& ctx);

// Writes the file: a temporary file in the 0700 folder, opened without following links, mode
// 0600, then renamed over the old file.
tf::Status<KeyStoreError> write_fallback_keys(const KeyStoreContext& ctx, const StoredKeys& keys);

// Into the secret-store item; into the file when the store refuses.
tf::Status<KeyStoreError> store_stored_keys(const KeyStoreContext& ctx, const StoredKeys& keys);

// The stored keys, or new ones from make_keys (stored before they are returned).
tf::Result<StoredKeys, KeyStoreError> load_or_generate_stored_keys(const KeyStoreContext& ctx,
                                                                   const std::function<StoredKeys()>& make_keys);

// Loads (or makes) the machine's keys and checks that both public keys equal the given ones.
tf::Status<KeyStoreError> require_machine_stored_keys(const KeyStoreContext& ctx, const StoredKeys& keys,
                                                      const std::function<StoredKeys()>& make_keys);

// ---- on the node keys ---------------------------------------------------------------------------

StoredKeys to_stored(const crypto::NodeKeys& keys);
crypto::NodeKeys from_stored(StoredKeys stored);

// The node's keys: the item's, else the file's, else new keys (NodeKeys::generate) once stored.
tf::Result<crypto::NodeKeys, KeyStoreError> load_or_generate_keys(const KeyStoreContext& ctx);
tf::Status<KeyStoreError> store_keys(const KeyStoreContext& ctx, const crypto::NodeKeys& keys);
// Success only when the machine's stored keys have the same two public keys as the given ones.
tf::Status<KeyStoreError> require_machine_keys(const KeyStoreContext& ctx, const crypto::NodeKeys& keys);

}  // namespace nightweave_core::keystore
