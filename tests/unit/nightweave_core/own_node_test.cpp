// Picking this node's entry out of the mesh's node list, and the view's JSON.

#include <gtest/gtest.h>

#include "nightweave_core/mesh.hpp"
#include "tf/json.hpp"

namespace {

using namespace nightweave_core::mesh;

// Parses text that must be a JSON array and copies its elements into the vector shape
// own_node_from_list takes.
std::vector<tf::json::Value> list_of(const char* text) {
  auto v = tf::json::parse(text).value();
  return std::vector<tf::json::Value>(v.begin(), v.end());
}

// Looking for "me": an empty list, or one with no element whose string node_id equals "me" byte
// for byte, gives node_not_found. Two matches give response_invalid. Non-objects, numeric ids,
// bare strings and other keys are skipped.
TEST(OwnNode, ListShapes) {
  struct Case {
    const char* name;
    const char* list;
    std::optional<MeshGuardError> error;
  };
  const std::vector<Case> cases = {
      {"empty", "[]", MeshGuardError::node_not_found},
      {"twice", R"([{"node_id":"me"},{"node_id":"me"}])", MeshGuardError::response_invalid},
      {"number id never matches", R"([{"node_id":7},"me",["me"],{"id":"me"}])", MeshGuardError::node_not_found},
      {"byte for byte", R"([{"node_id":"Me"},{"node_id":"me "}])", MeshGuardError::node_not_found},
      {"others ignored", R"([1,null,{"node_id":"x"},{"node_id":"me"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = own_node_from_list(list_of(c.list), "me");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // The display texts of both errors are pinned alongside the list rules.
  EXPECT_EQ(display_text(MeshGuardError::node_not_found), "node not found");
  EXPECT_EQ(display_text(MeshGuardError::response_invalid), "mesh response invalid");
}

// Each element is wrapped in a one-element list, and the resulting view's JSON text is compared
// byte for byte, showing which defaults replace fields of the wrong kind.
TEST(OwnNode, FieldRules) {
  struct Case {
    const char* name;
    const char* element;
    const char* json;
  };
  // Non-string entries are dropped from models, and a non-array models_hot becomes []. A null
  // state becomes "unknown". Negative numbers, fractions such as 2.0 or 12.0, exponent forms such
  // as 1e3 and values past the unsigned 64-bit range all become 0. A non-boolean healthy becomes
  // false, and gpu_name and last_model are left out when they are not strings.
  const std::vector<Case> cases = {
      {"full", R"({"node_id":"me","operational_state":"active","models":["a",1,"b"],"models_hot":"x",
                   "tokens_generated":18446744073709551615,"inflight_count":4294967297,"healthy":true,
                   "gpu_name":"G","last_model":"a"})",
       R"({"node_id":"me","operational_state":"active","models":["a","b"],"models_hot":[],"tokens_generated":18446744073709551615,"inflight_count":1,"healthy":true,"gpu_name":"G","last_model":"a"})"},
      {"wrong kinds", R"({"node_id":"me","operational_state":null,"tokens_generated":-3,"inflight_count":2.0,
                          "healthy":"true","gpu_name":5,"last_model":null})",
       R"({"node_id":"me","operational_state":"unknown","models":[],"models_hot":[],"tokens_generated":0,"inflight_count":0,"healthy":false})"},
      {"fraction and overflow", R"({"node_id":"me","tokens_generated":12.0,"inflight_count":18446744073709551616})",
       R"({"node_id":"me","operational_state":"unknown","models":[],"models_hot":[],"tokens_generated":0,"inflight_count":0,"healthy":false})"},
      {"exponent", R"({"node_id":"me","tokens_generated":1e3})",
       R"({"node_id":"me","operational_state":"unknown","models":[],"models_hot":[],"tokens_generated":0,"inflight_count":0,"healthy":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is built by hand here rather than with list_of, because each element arrives as
    // separate JSON text.
    auto list = tf::json::Value::array();
    list.push_back(tf::json::parse(c.element).value());
    auto r = own_node_from_list(std::vector<tf::json::Value>(list.begin(), list.end()), "me");
    ASSERT_TRUE(r);
    EXPECT_EQ(tf::json::to_json_text(*r), c.json);
  }
}

// Fields come out in declaration order. The first seven are always written, even when empty or
// zero, while gpu_name and last_model appear only when set.
TEST(MeshNodeViewJson, GoldenTexts) {
  MeshNodeView bare{"n-1", "online", {"a"}, {}, 0, 0, true, std::nullopt, std::nullopt};
  EXPECT_EQ(tf::json::to_json_text(bare),
            R"({"node_id":"n-1","operational_state":"online","models":["a"],"models_hot":[],"tokens_generated":0,)"
            R"("inflight_count":0,"healthy":true})");

  MeshNodeView full{"n-2", "draining", {"a", "b"}, {"b"}, 18446744073709551615u, 3, false, "Apple M3", "b"};
  EXPECT_EQ(tf::json::to_json_text(full),
            R"({"node_id":"n-2","operational_state":"draining","models":["a","b"],"models_hot":["b"],)"
            R"("tokens_generated":18446744073709551615,"inflight_count":3,"healthy":false,"gpu_name":"Apple M3",)"
            R"("last_model":"b"})");
  MeshNodeView only_gpu = bare;
  only_gpu.gpu_name = "g";
  // The comparison starts at the offset of bare's closing brace, so it checks that gpu_name alone
  // follows healthy and that last_model stays absent.
  EXPECT_EQ(tf::json::to_json_text(only_gpu).substr(tf::json::to_json_text(bare).size() - 1), R"(,"gpu_name":"g"})");
}

}  // namespace
