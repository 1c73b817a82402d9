// The health replies made while memory is short: each allocation of the reply's making fails in
// turn, and the reply is either whole or a std::bad_alloc for the transport to answer as node busy;
// nothing half-made is left to end the process.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/health_routes.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "tf/json.hpp"
#include "tf/testing/alloc_faults.hpp"

namespace {

namespace as = nightweave_core::agent_server;
namespace faults = tf::testing::alloc_faults;

TEST(AgentHealthShortOfMemory, EachRouteIsWholeOrThrowsBadAllocWhereverItsMemoryRunsOut) {
  auto runtime = std::make_shared<nightweave_core::agent::NodeRuntime>();
  runtime->set_models({"llama3.2:latest", "a model whose name is longer than a short string holds"});
  auto keys = nightweave_core::crypto::NodeKeys::generate();
  const auto self = as::self_device_trust_entry("a node id longer than a short string holds");
  const as::AgentState state(
      runtime, nullptr, {},
      nightweave_core::agent::AgentConfig{.node_id = "a node id longer than a short string holds",
                                          .box_secret = nightweave_core::crypto::SecretBytes(keys.box_private),
                                          .ollama_url = "http://127.0.0.1:11434",
                                          .trust_class = self.trust_class,
                                          .owner_id = self.owner_id,
                                          .customer_id = self.customer_id,
                                          .trust_domain = self.trust_domain,
                                          .scheduler_url = std::nullopt,
                                          .backend_ok = as::default_backend_ok(),
                                          .kill_notify = as::default_kill_notify(),
                                          .signing_key = keys.signing_key().value(),
                                          .heartbeat_interval_secs = 1.0});
  struct Route {
    std::string name;
    std::function<as::Reply()> reply;
  };
  const std::vector<Route> routes = {{"/health", [&] { return as::health_reply(state); }},
                                     {"/v1/health", [&] { return as::v1_health_reply(state); }}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    // The reply as made with memory enough, but for the clock's readings.
    const auto timeless = [](const std::string& text) {
      auto value = tf::json::parse(text).value();
      value.erase("uptime_seconds");
      value.erase("last_job_age_seconds");
      return value;
    };
    const tf::json::Value whole = timeless(route.reply().body);
    int thrown = 0;
    int made = 0;
    // The nth allocation and every nth after it fail: every allocation of the reply is the first
    // to fail for one n.
    for (std::uint64_t n = 1; n <= 80; ++n) {
      std::string body;
      bool threw = false;
      faults::opt_in_this_thread();
      faults::fail_every_nth(n, faults::Scope::opted_in);
      try {
        body = route.reply().body;
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      faults::stop();
      faults::opt_out_this_thread();
      if (threw) {
        ++thrown;
      } else {
        ++made;
        EXPECT_EQ(timeless(body), whole) << "every " << n << "th allocation failing";
      }
    }
    EXPECT_GT(thrown, 0);
    EXPECT_GT(made, 0);
  }
}

}  // namespace
