// The signed node heartbeat and the node list against the scheduler stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mesh_fakes.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/mesh.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

using namespace nightweave_core::mesh;
using nightweave_core::crypto::NodeKeys;
using tf_fakes::FakeScheduler;

// A minimal directory record; fields not given here take defaults when read back.
tf::json::Value entry(const std::string& id) { return {{"node_id", id}, {"operational_state", "active"}}; }

TEST(NodeHeartbeat, DrainingHeartbeatVerifiesWithTheEnrolledKey) {
  FakeScheduler scheduler;
  const NodeKeys keys = NodeKeys::generate();
  // The space, the slash and the two UTF-8 bytes of é must each be percent-encoded, so the id
  // stays one path segment.
  const std::string id = "node 1/é";  // needs encoding as a path segment
  scheduler.directory().add(id, keys.sign_public, entry(id));
  auto hb = make_node_heartbeat(id, "draining", "2026-06-01T08:30:05.123Z", keys.sign_private);
  ASSERT_TRUE(hb);
  // An Ed25519 signature is 64 bytes, and base64 of 64 bytes is 88 characters.
  EXPECT_EQ(hb->signature_b64.size(), 88u);
  // The doubled trailing slash on the base is collapsed, as the target check below shows.
  auto sent = send_node_heartbeat(scheduler.base_url() + "//", id, *hb);
  ASSERT_TRUE(sent) << sent.error();
  auto requests = scheduler.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/nodes/node%201%2F%C3%A9/heartbeat");
  // The body members are compact and in alphabetical order.
  EXPECT_EQ(requests[0].body, "{\"signature_b64\":\"" + hb->signature_b64 +
                                  "\",\"state\":\"draining\",\"timestamp\":\"2026-06-01T08:30:05.123Z\"}");
  auto received = scheduler.directory().heartbeats();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].node_id, id);
  EXPECT_EQ(received[0].state, "draining");
}

TEST(NodeHeartbeat, WrongKeyAndShortSeedFail) {
  FakeScheduler scheduler;
  scheduler.directory().add("n1", NodeKeys::generate().sign_public, entry("n1"));
  auto hb = make_node_heartbeat("n1", "draining", "2026-06-01T08:30:05.123Z", NodeKeys::generate().sign_private);
  // The heartbeat is signed with a key other than the enrolled one, so the scheduler answers 401
  // and counts one refusal.
  auto sent = send_node_heartbeat(scheduler.base_url(), "n1", *hb);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "status 401 Unauthorized");
  EXPECT_EQ(scheduler.directory().refused_heartbeats(), 1);
  // A seed one byte short of 32 is refused before anything is signed.
  std::vector<std::uint8_t> short_seed(31, 1);
  EXPECT_FALSE(make_node_heartbeat("n1", "draining", "t", short_seed));
}

TEST(NodeList, FetchedAndOwnEntryPicked) {
  FakeScheduler scheduler;
  scheduler.directory().add("a", NodeKeys::generate().sign_public, entry("a"));
  scheduler.directory().add("b", NodeKeys::generate().sign_public,
                            {{"node_id", "b"}, {"models", {"m1", 3, "m2"}}, {"healthy", true}, {"gpu_name", "G"}});
  auto list = fetch_node_list(scheduler.base_url() + "/");
  ASSERT_TRUE(list);
  EXPECT_EQ(scheduler.requests()[0].target, "/v1/nodes");
  auto own = own_node_from_list(*list, "b");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(own->operational_state, "unknown");
  EXPECT_TRUE(own->healthy);
  // Serialization writes every field, including the empty models_hot and zero counters that come
  // from defaults.
  EXPECT_EQ(tf::json::to_json_text(*own),
            "{\"node_id\":\"b\",\"operational_state\":\"unknown\",\"models\":[\"m1\",\"m2\"],\"models_hot\":[],"
            "\"tokens_generated\":0,\"inflight_count\":0,\"healthy\":true,\"gpu_name\":\"G\"}");
}

TEST(NodeList, BadRepliesAreInvalid) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    int status;
  };
  // A wrong top-level kind, trailing text, non-JSON, very deep nesting and a non-200 status all
  // collapse into one display text.
  const std::vector<Case> cases = {
      {"object", "{\"node_id\":\"a\"}", 200},
      {"trailing text", "[] x", 200},
      {"not json", "nodes", 200},
      {"deep nesting", std::string(200, '[') + std::string(200, ']'), 200},
      {"500", "[]", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScheduler scheduler;
    scheduler.directory().set_list_body(c.body, c.status);
    auto list = fetch_node_list(scheduler.base_url());
    ASSERT_FALSE(list);
    EXPECT_EQ(display_text(list.error()), "mesh response invalid");
  }
  // An unreachable scheduler is also a failure.
  EXPECT_FALSE(fetch_node_list("http://127.0.0.1:1"));
  // A trailing newline after the array is accepted, unlike trailing text.
  EXPECT_TRUE(read_node_list("[]\n"));
}

}  // namespace
