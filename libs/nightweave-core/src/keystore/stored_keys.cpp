/*
 * Converts the four key byte vectors of StoredKeys to and from JSON text. Writing builds a JSON
 * object by hand, giving each field as a list of decimal bytes in the fixed order of field_names.
 * Reading accepts that object, or a bare four-element array in the same order. field_names and
 * members are paired by index in both directions, so they must stay aligned. Reading rejects text
 * nested too deeply, repeated top-level keys, missing fields and any element outside 0..255.
 */
#include "nightweave_core/keystore/stored_keys.hpp"

#include <array>
#include <bitset>

#include <nlohmann/json.hpp>

#include "tf/json.hpp"

namespace nightweave_core::keystore {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::string_view, 4> field_names = {"box_private", "box_public", "sign_private", "sign_public"};

// Bytes {1,255} become "[1,255]", and an empty vector becomes "[]".
void append_bytes(std::string& out, const Bytes& bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

// Only integers from 0 to 255 are accepted: a float such as 1.0, a negative number, 256 or a
// non-number rejects the whole list. An empty array gives an empty vector.
std::optional<Bytes> byte_vec_from_seq(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  Bytes out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_number_unsigned()) {
      auto u = e.get<std::uint64_t>();
      if (u > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(u));
    } else if (e.is_number_integer()) {
      auto s = e.get<std::int64_t>();
      if (s < 0 || s > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(s));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Entry i is the member named by field_names[i].
Bytes StoredKeys::*const members[4] = {&StoredKeys::box_private, &StoredKeys::box_public, &StoredKeys::sign_private,
                                       &StoredKeys::sign_public};

}  // namespace

std::string write_stored_keys_json(const StoredKeys& keys) {
  std::string out = "{";
  for (std::size_t i = 0; i < field_names.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(field_names[i]);
    out.append("\":");
    append_bytes(out, keys.*members[i]);
  }
  out.push_back('}');
  return out;
}

std::optional<StoredKeys> read_stored_keys_json(std::string_view text) {
  // The parsed value keeps only the last of repeated keys, so repeats of the four keys at the top
  // level are caught while parsing.
  if (!tf::json::nesting_within(text)) return std::nullopt;
  bool repeated = false;
  std::bitset<4> seen_while_parsing;
  // Only keys of the outermost object have depth 1, so nested or unrelated keys are ignored.
  // Returning true keeps every value in the parse.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < field_names.size(); ++i) {
        if (key == field_names[i]) {
          if (seen_while_parsing[i]) repeated = true;
          seen_while_parsing[i] = true;
        }
      }
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;

  StoredKeys keys;
  if (value.is_object()) {
    for (std::size_t i = 0; i < field_names.size(); ++i) {
      auto it = value.find(std::string(field_names[i]));
      // Extra keys are tolerated; only a missing one of the four rejects the text.
      if (it == value.end()) return std::nullopt;
      auto bytes = byte_vec_from_seq(*it);
      if (!bytes) return std::nullopt;
      keys.*members[i] = std::move(*bytes);
    }
    return keys;
  }
  // In the array form position decides the field, and the array must hold exactly four elements.
  if (value.is_array() && value.size() == field_names.size()) {
    for (std::size_t i = 0; i < field_names.size(); ++i) {
      auto bytes = byte_vec_from_seq(value[i]);
      if (!bytes) return std::nullopt;
      keys.*members[i] = std::move(*bytes);
    }
    return keys;
  }
  return std::nullopt;
}

}  // namespace nightweave_core::keystore
