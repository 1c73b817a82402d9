// The model allowlist and the manifest built from installed models.
#include <gtest/gtest.h>

#include "nightweave_core/model_manager/allowlist.hpp"
#include "nightweave_core/model_manager/download.hpp"

namespace nightweave_core::model_manager::allowlist {
namespace {

// The expected digests are lowercase hexadecimal text, 64 characters each, so the comparison also
// pins the letter case and the absence of any prefix.
TEST(Allowlist, TagDigestIsTheSha256OfTheTag) {
  EXPECT_EQ(tag_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tag_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// require_allowlisted compares the exact tag text: a change in letter case, a leading or trailing
// space, or a size suffix that is not listed is rejected.
TEST(Allowlist, DefaultManifestHoldsExactlyTheTenTags) {
  ModelManifest manifest;
  EXPECT_EQ(manifest.digests().size(), 10u);
  for (const char* tag : {"llama3.2:1b", "phi3:mini", "llama3.2", "mistral", "llama3.2:3b", "granite4.1:8b",
                          "gemma4:e4b", "qwen2.5:7b", "qwen2.5:32b", "granite4.1:30b"}) {
    // The tag is streamed on failure so the failing entry of the list can be identified.
    EXPECT_TRUE(require_allowlisted(manifest, tag).ok()) << tag;
  }
  // "mistral" passes but "mistral:7b" does not, so no default size is added to or removed from a
  // tag before it is matched.
  for (const char* tag : {"mistral:7b", "Phi3:mini", " phi3:mini", "phi3:mini ", "", "qwen2.5:3b"}) {
    auto r = require_allowlisted(manifest, tag);
    ASSERT_FALSE(r.ok()) << tag;
    // The error carries the rejected tag unchanged, including its spaces and an empty tag.
    EXPECT_EQ(r.error().tag, tag);
  }
  // ModelManifest::empty() holds no digests, unlike a default-constructed manifest, which holds
  // the ten.
  EXPECT_TRUE(ModelManifest::empty().digests().empty());
}

TEST(Allowlist, ManifestFromModelsAddsEachTagOnce) {
  // manifest_from_models starts from the default ten and adds each new tag once: the repeated
  // qwen2.5:3b adds one digest and llama3.2:1b, already present, adds none, so 10 + 1 = 11.
  auto manifest = model_manager::download::manifest_from_models({"qwen2.5:3b", "qwen2.5:3b", "llama3.2:1b"});
  EXPECT_EQ(manifest.digests().size(), 11u);
  EXPECT_TRUE(require_allowlisted(manifest, "qwen2.5:3b").ok());
  EXPECT_TRUE(require_allowlisted(manifest, "granite4.1:30b").ok());
  // Added tags are matched as exactly as the built-in ones.
  EXPECT_FALSE(require_allowlisted(manifest, "QWEN2.5:3b").ok());
  // An empty model list gives a manifest equal to the default one, not to ModelManifest::empty().
  EXPECT_EQ(model_manager::download::manifest_from_models({}), ModelManifest{});
}

}  // namespace
}  // namespace nightweave_core::model_manager::allowlist
