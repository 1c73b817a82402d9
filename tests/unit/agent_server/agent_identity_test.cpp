// The wording of a bind failure, and the node's identity fields.

#include <gtest/gtest.h>

#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/bind_error.hpp"
#include "nightweave_core/agent_server/health_routes.hpp"
#include "nightweave_core/crypto/node_keys.hpp"

namespace {

namespace as = nightweave_core::agent_server;

// The text depends only on the error: address-in-use names port 9100 whatever port the caller
// asked for, and any other error passes through as its own message.
TEST(AgentBindError, AddressInUseNamesTheStandalonePortWhateverWasAsked) {
  EXPECT_EQ(as::agent_bind_error_text(std::make_error_code(std::errc::address_in_use)),
            "port 9100 is in use — is the standalone nightWeave app running? Close it and retry");
  // The same condition in the system category must give the same wording as the generic errc
  // spelling above.
  EXPECT_EQ(as::agent_bind_error_text(std::error_code(EADDRINUSE, std::system_category())),
            "port 9100 is in use — is the standalone nightWeave app running? Close it and retry");
  const auto denied = std::error_code(EACCES, std::system_category());
  // Permission denied is not address-in-use, so the reply is the error code's own message,
  // unchanged.
  EXPECT_EQ(as::agent_bind_error_text(denied), denied.message());
}

TEST(AgentIdentity, SelfDeviceEntryAndNodeIdUpdate) {
  // The trust domain is "SELF_DEVICE:" followed by the owner id, and the customer id is empty;
  // with an empty owner, the colon and suffix are dropped, as the last check shows.
  const auto entry = as::self_device_trust_entry("User-A");
  EXPECT_EQ(entry.trust_class, "self_device");
  EXPECT_EQ(entry.owner_id, "User-A");
  EXPECT_EQ(entry.customer_id, "");
  EXPECT_EQ(entry.trust_domain, "SELF_DEVICE:User-A");
  EXPECT_EQ(as::self_device_trust_entry("").trust_domain, "SELF_DEVICE");

  // The state starts with the placeholder identity "pending" in its node id, owner id and trust
  // domain, so the update has three fields to rewrite.
  const auto pending = as::self_device_trust_entry("pending");
  auto keys = nightweave_core::crypto::NodeKeys::generate();
  as::AgentState state(
      std::make_shared<nightweave_core::agent::NodeRuntime>(), nullptr, {},
      nightweave_core::agent::AgentConfig{.node_id = "pending",
                                          .box_secret = nightweave_core::crypto::SecretBytes(keys.box_private),
                                          .ollama_url = "http://127.0.0.1:11434",
                                          .trust_class = pending.trust_class,
                                          .owner_id = pending.owner_id,
                                          .customer_id = pending.customer_id,
                                          .trust_domain = pending.trust_domain,
                                          .scheduler_url = std::nullopt,
                                          .backend_ok = as::default_backend_ok(),
                                          .kill_notify = as::default_kill_notify(),
                                          .signing_key = keys.signing_key().value(),
                                          .heartbeat_interval_secs = 1.0});
  // config_copy returns a value, so this snapshot must not follow the update made through the
  // state.
  const nightweave_core::agent::AgentConfig before = state.config_copy();
  // Node id, owner id and trust domain are rewritten together, so the health route and the trust
  // fields agree on "n-42".
  as::update_agent_node_id(state, "n-42");
  const nightweave_core::agent::AgentConfig after = state.config_copy();
  EXPECT_EQ(after.node_id, "n-42");
  EXPECT_EQ(after.owner_id, "n-42");
  EXPECT_EQ(after.trust_domain, "SELF_DEVICE:n-42");
  EXPECT_EQ(before.node_id, "pending");  // a copy taken earlier keeps the old identity
  // The health body is compact JSON with its keys in byte order, node_id before status.
  EXPECT_EQ(as::health_reply(state).body, R"({"node_id":"n-42","status":"ok"})");
}

}  // namespace
