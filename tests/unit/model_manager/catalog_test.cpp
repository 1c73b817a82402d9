// The compiled-in model catalog: its content, its lookups and the reading of catalog text.
#include <gtest/gtest.h>

#include "nightweave_core/model_manager/catalog.hpp"

namespace nightweave_core::model_manager::catalog {
namespace {

using Ids = std::vector<std::string>;

// The whole embedded catalog is pinned, so any edit to the compiled-in catalog text must be
// mirrored here.
TEST(EmbeddedCatalog, HoldsTheShippedModelsAndSets) {
  const ModelCatalog c = ModelCatalog::embedded();
  EXPECT_EQ(c.version, "2026.06.2");
  // Entry fields in order: id, runtime, download_size_gb, min_ram_gb, min_vram_gb, gpu_required,
  // role_hint, tiers. Only the two judge models require a GPU and have a nonzero VRAM minimum.
  const std::vector<ModelEntry> expected = {
      {"nomic-embed-text", "ollama", 0.3, 2.0, 0.0, false, "embed", {"T0", "T1", "T2", "T3", "T4"}},
      {"llama3.2:3b", "ollama", 2.0, 3.0, 0.0, false, "write", {"T0", "T1"}},
      {"phi3:mini", "ollama", 2.3, 3.0, 0.0, false, "ideate", {"T0"}},
      {"granite4.1:8b", "ollama", 5.0, 6.0, 0.0, false, "write", {"T1", "T2", "T3", "T4"}},
      {"gemma4:e4b", "ollama", 4.0, 5.0, 0.0, false, "ideate", {"T2", "T3", "T4"}},
      {"qwen2.5:7b", "ollama", 4.7, 6.0, 0.0, false, "improve", {"T2", "T3", "T4"}},
      {"qwen2.5-coder:7b", "ollama", 4.7, 6.0, 0.0, false, "code", {"T2", "T3", "T4"}},
      {"mistral-nemo:12b", "ollama", 7.5, 10.0, 0.0, false, "develop", {"T3", "T4"}},
      {"phi4:14b", "ollama", 9.0, 12.0, 0.0, false, "improve", {"T3", "T4"}},
      {"qwen2.5:32b", "ollama", 20.0, 24.0, 18.0, true, "judge", {"T3", "T4"}},
      {"granite4.1:30b", "ollama", 18.0, 22.0, 16.0, true, "judge", {"T3", "T4"}},
  };
  // The models are compared as a vector, so their order in the catalog is part of what is checked.
  EXPECT_EQ(c.models, expected);

  // A warm set keeps its own order: in t2, qwen2.5:7b comes before gemma4:e4b, although the models
  // list has them the other way round.
  const Ids t2 = {"nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "qwen2.5-coder:7b"};
  const Ids t3 = {"nomic-embed-text", "granite4.1:8b",    "qwen2.5:7b",      "gemma4:e4b",
                  "phi4:14b",         "qwen2.5-coder:7b", "mistral-nemo:12b"};
  // T4's warm set is T3's with the two judge models appended at the end.
  Ids t4 = t3;
  t4.insert(t4.end(), {"qwen2.5:32b", "granite4.1:30b"});
  EXPECT_EQ(c.tier_warm_sets, (IdSets{{"T0", {"nomic-embed-text", "llama3.2:3b"}},
                                      {"T1", {"nomic-embed-text", "granite4.1:8b"}},
                                      {"T2", t2},
                                      {"T3", t3},
                                      {"T4", t4}}));
  // T4 is present with an empty optional list rather than absent.
  EXPECT_EQ(c.tier_optional, (IdSets{{"T0", {"phi3:mini"}},
                                     {"T1", {"qwen2.5:7b"}},
                                     {"T2", {"phi4:14b"}},
                                     {"T3", {"granite4.1:30b"}},
                                     {"T4", {}}}));
  // The disk classes reuse tier sets: constrained equals T1's warm set, moderate equals T2's and
  // generous equals T3's.
  EXPECT_EQ(c.disk_warm_sets,
            (IdSets{{"constrained", {"nomic-embed-text", "granite4.1:8b"}}, {"moderate", t2}, {"generous", t3}}));
  // check_catalog returns one text per problem it finds, so an empty list means the shipped
  // catalog passes every check.
  EXPECT_TRUE(check_catalog(c).empty());
}

// Each lookup hands back a list and gives an empty one for an unknown key. Keys are matched with
// their letter case, so "Generous" misses "generous".
TEST(EmbeddedCatalog, LookupsCopyAndMissKeysAsEmpty) {
  ModelCatalog first = ModelCatalog::embedded();
  // An existing key with an empty list and a missing key look the same to a caller.
  EXPECT_TRUE(first.optional_for_tier("T4").empty());
  EXPECT_TRUE(first.optional_for_tier("T9").empty());
  EXPECT_TRUE(first.disk_warm_set("Generous").empty());
  EXPECT_EQ(first.warm_set_for_tier("T0"), (Ids{"nomic-embed-text", "llama3.2:3b"}));

  // recommended_model_for_id searches the models by exact id. "llama3.2" is allowlisted but has no
  // catalog entry, so it finds nothing.
  auto judge = recommended_model_for_id(first, "qwen2.5:32b");
  ASSERT_TRUE(judge.has_value());
  EXPECT_EQ(judge->download_size_gb, 20.0);
  EXPECT_EQ(judge->role_hint, "judge");
  EXPECT_FALSE(recommended_model_for_id(first, "llama3.2").has_value());
  EXPECT_FALSE(recommended_model_for_id(first, "Phi3:mini").has_value());

  // Each call parses anew: changing one copy leaves the next untouched.
  first.tier_warm_sets["T0"].clear();
  first.models.clear();
  EXPECT_EQ(ModelCatalog::embedded().warm_set_for_tier("T0").size(), 2u);
  EXPECT_EQ(ModelCatalog::embedded().models.size(), 11u);
}

// Reduces a read to "ok" or its error message so that each case can be compared as a single
// string.
std::string read_message(const std::string& text) {
  auto r = read_catalog_text(text);
  return r ? std::string("ok") : r.error().message;
}

// One complete model record with all eight fields, in the same order the array form of an entry
// uses.
const char* kEntry = R"({"id":"a","runtime":"ollama","download_size_gb":1,"min_ram_gb":2,"min_vram_gb":0,)"
                     R"("gpu_required":false,"role_hint":"embed","tiers":["T0"]})";

// Puts the models text inside a "models" array after a fixed version and appends rest before the
// closing brace, so a non-empty rest must start with a comma.
std::string catalog_with(const std::string& models, const std::string& rest) {
  return R"({"version":"v","models":[)" + models + "]" + rest + "}";
}

TEST(CatalogText, ReadingRulesAndErrors) {
  // The two tier maps are the required fields besides version and models. disk_warm_sets may be
  // left out.
  const std::string sets = R"(,"tier_warm_sets":{"T0":["a"]},"tier_optional":{})";
  // Rules the cases pin: a repeated declared key fails, while a repeated unknown key or map key
  // does not. Unknown fields are skipped. The array form accepts four or five elements, with
  // disk_warm_sets optional last. When a document has several errors, the first one in text order
  // is reported.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {catalog_with(kEntry, sets), "ok"},
      {catalog_with(kEntry, sets + R"(,"disk_warm_sets":{"moderate":["a"]},"extra":[1,{"x":2}])"), "ok"},
      // repeated declared keys, at the top and inside a nested record
      {catalog_with(kEntry, sets + R"(,"version":"w")"), "duplicate field `version`"},
      {R"({"version":"v","version":"w"})", "duplicate field `version`"},
      {catalog_with(R"({"id":"a","id":"b"})", sets), "duplicate field `id`"},
      // an earlier error in text order wins over a later repeat
      {R"({"version":1,"version":"w"})", "invalid type: integer `1`, expected a string"},
      // repeated undeclared keys and repeated map keys are taken silently
      {catalog_with(kEntry, sets + R"(,"x":1,"x":2)"), "ok"},
      {catalog_with(kEntry, R"(,"tier_warm_sets":{"T0":["a"],"T0":["a","a"]},"tier_optional":{})"), "ok"},
      {catalog_with(kEntry, R"(,"tier_warm_sets":{})"), "missing field `tier_optional`"},
      {catalog_with("", R"(,"tier_optional":{})"), "missing field `tier_warm_sets`"},
      {catalog_with(R"({"id":"a"})", sets), "missing field `runtime`"},
      {catalog_with(kEntry, R"(,"tier_warm_sets":{"T0":"a"},"tier_optional":{})"),
       "invalid type: string \"a\", expected a sequence"},
      {catalog_with(kEntry, R"(,"tier_warm_sets":[],"tier_optional":{})"), "invalid type: sequence, expected a map"},
      {R"(["v",[],{},{}])", "ok"},  // array form without the fifth element
      {R"(["v",[],{}])", "invalid length 3, expected struct ModelCatalog with 5 elements"},
      {R"(["v",[["a","ollama",1,2,0,false,"embed"]],{},{}])",
       "invalid length 7, expected struct ModelEntry with 8 elements"},
      {"3", "invalid type: integer `3`, expected struct ModelCatalog"},
  };
  // Each failing case prints its input text, since many cases share the same shape.
  for (const auto& c : cases) EXPECT_EQ(read_message(c.text), c.expected) << c.text;

  // Reads a tier map whose key T0 appears twice, with different lists, to see which list is kept.
  auto read =
      read_catalog_text(catalog_with(kEntry, R"(,"tier_warm_sets":{"T0":["a"],"T0":["b"]},"tier_optional":{})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->warm_set_for_tier("T0"), Ids{"b"});  // a repeated map key keeps its last value
  // A catalog without disk_warm_sets reads with an empty map, not with the embedded defaults.
  EXPECT_TRUE(read->disk_warm_sets.empty());
  EXPECT_EQ(read->models.at(0).download_size_gb, 1.0);  // whole numbers read as floats

  // Truncated text must fail, but its exact message is not pinned.
  EXPECT_NE(read_message("{\"version\":"), "ok");
}

// Problems come in a fixed order: per model in catalog order, then tier_warm_sets names, then
// tier_optional names, then missing tier sets, then missing disk sets.
TEST(CatalogChecks, NameEveryProblem) {
  ModelCatalog c = ModelCatalog::embedded();
  // Copying model 0's id over model 1 lists nomic-embed-text twice and removes llama3.2:3b, which
  // T0's warm set still names. That is why the list also reports "unknown model llama3.2:3b".
  c.models[1].id = c.models[0].id;
  c.models[2].download_size_gb = -1;
  // A NaN size is reported and is formatted as "nan".
  c.models[3].min_ram_gb = std::nan("");
  c.models[4].role_hint = "sing";
  c.models[5].tiers.push_back("T7");
  c.tier_optional["T2"].push_back("ghost:1b");
  c.tier_warm_sets.erase("T1");
  // An emptied disk set is reported like a missing one.
  c.disk_warm_sets["moderate"].clear();
  const std::vector<std::string> expected = {
      "model nomic-embed-text is listed twice",
      "model phi3:mini has download_size_gb -1",
      "model granite4.1:8b has min_ram_gb nan",
      "model gemma4:e4b has role sing",
      "model qwen2.5:7b names tier T7",
      "tier_warm_sets T0 names unknown model llama3.2:3b",
      "tier_optional T2 names unknown model ghost:1b",
      "no warm set for T1",
      "no warm set for disk class moderate",
  };
  EXPECT_EQ(check_catalog(c), expected);
}

}  // namespace
}  // namespace nightweave_core::model_manager::catalog
