#pragma once
// The node's model allowlist: the SHA-256 digests (lower-case hex) of the model tags a node may
// run. Tags are hashed exactly as given: no trimming, no change of case.

#include <set>
#include <string>
#include <string_view>

#include "tf/result.hpp"

namespace nightweave_core::model_manager::allowlist {

// The tags whose digests every default manifest holds.
inline constexpr std::string_view kDefaultAllowedTags[] = {
    "llama3.2",      "mistral",    "llama3.2:1b", "llama3.2:3b", "phi3:mini",
    "granite4.1:8b", "gemma4:e4b", "qwen2.5:7b",  "qwen2.5:32b", "granite4.1:30b",
};

// The SHA-256 digest of the tag's UTF-8 bytes in lower-case hex.
std::string tag_digest(std::string_view tag);

class ModelManifest {
 public:
  // The default manifest: the digests of kDefaultAllowedTags, computed here.
  ModelManifest();
  // A manifest without any digest.
  static ModelManifest empty();

  // Inserting a digest that is already present changes nothing.
  void insert(std::string digest);
  bool contains(std::string_view digest) const;
  const std::set<std::string, std::less<>>& digests() const { return digests_; }

  bool operator==(const ModelManifest&) const = default;

 private:
  struct Empty {};
  explicit ModelManifest(Empty) {}
  std::set<std::string, std::less<>> digests_;
};

struct NotAllowlisted {
  std::string tag;
};

// Success when the manifest holds the tag's digest; otherwise an error carrying the tag.
tf::Status<NotAllowlisted> require_allowlisted(const ModelManifest& manifest, std::string_view tag);

}  // namespace nightweave_core::model_manager::allowlist
