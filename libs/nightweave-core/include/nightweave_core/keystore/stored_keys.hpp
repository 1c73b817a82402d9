#pragma once
// The stored form of the node keys, the same text in the secret-store item and in the fallback
// file: {"box_private":[..],"box_public":[..],"sign_private":[..],"sign_public":[..]}, compact.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nightweave_core::keystore {

struct StoredKeys {
  std::vector<std::uint8_t> box_private;
  std::vector<std::uint8_t> box_public;
  std::vector<std::uint8_t> sign_private;
  std::vector<std::uint8_t> sign_public;

  bool operator==(const StoredKeys&) const = default;
};

// Compact text, the four keys always present and in declaration order.
std::string write_stored_keys_json(const StoredKeys& keys);

// Reads the object form (keys in any order, unknown keys skipped, each of the four exactly once)
// or the array form of the four values; each value an array of integers 0 to 255 of any length;
// JSON white space around the value and nothing else. Anything else gives no keys.
std::optional<StoredKeys> read_stored_keys_json(std::string_view text);

}  // namespace nightweave_core::keystore
