/*
 * Keeps allowed model tags as SHA-256 hex digests. The default constructor fills the set from
 * kDefaultAllowedTags, empty() starts with none, and require_allowlisted hashes a tag and succeeds
 * only if that digest is present.
 */
#include "nightweave_core/model_manager/allowlist.hpp"

#include "tf/sha256.hpp"

namespace nightweave_core::model_manager::allowlist {

std::string tag_digest(std::string_view tag) { return tf::sha256_hex(tag); }

ModelManifest::ModelManifest() {
  for (std::string_view tag : kDefaultAllowedTags) digests_.insert(tag_digest(tag));
}

ModelManifest ModelManifest::empty() { return ModelManifest(Empty{}); }

// Takes a digest, not a tag; a raw tag inserted here would never match.
void ModelManifest::insert(std::string digest) { digests_.insert(std::move(digest)); }

bool ModelManifest::contains(std::string_view digest) const { return digests_.find(digest) != digests_.end(); }

tf::Status<NotAllowlisted> require_allowlisted(const ModelManifest& manifest, std::string_view tag) {
  if (manifest.contains(tag_digest(tag))) return tf::Unit{};
  return tf::err(NotAllowlisted{std::string(tag)});
}

}  // namespace nightweave_core::model_manager::allowlist
