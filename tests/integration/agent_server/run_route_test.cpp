// The run route's job in this process, against the stand-in model runtime through the node's
// sandbox, when no descriptor is left for the job's runtime connection: the node is short, so the
// job is refused as when every job slot is taken (503 "node busy"), not as a sandbox failure;
// nothing reaches the runtime and nothing is booked. With descriptors again the same job runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/run_route.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/sandbox/sandbox.hpp"
#include "tf/platform/system_facts.hpp"
#include "tf/unique_fd.hpp"
#include "tf_fakes/job_client.hpp"
#include "tf_fakes/model_runtime.hpp"

namespace {

namespace as = nightweave_core::agent_server;
namespace agent = nightweave_core::agent;
using namespace tf_fakes::job_client;

// Every descriptor this process may still open, held until destroyed: the soft limit is lowered to
// a few above those held, and every number left under it is taken.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    const auto held = tf::platform::open_descriptor_count();
    if (!held || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, *held + 16);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    taken_.reserve(low.rlim_cur);
    for (;;) {
      tf::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) {
        exhausted_ = errno == EMFILE;
        break;
      }
      taken_.push_back(std::move(fd));
    }
  }
  ~NoDescriptorLeft() {
    taken_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool exhausted_ = false;
  std::vector<tf::UniqueFd> taken_;
};

TEST(AgentRunRoute, AJobWithoutADescriptorForItsRuntimeConnectionIsRefusedAsTheNodeBeingBusy) {
  tf_fakes::FakeModelRuntime runtime;
  runtime.set_generate_script(tf_fakes::GenerateScript::echo);
  const auto keys = nightweave_core::crypto::NodeKeys::generate();
  const Caller caller;
  agent::AgentConfig config{
      .node_id = "node-1",
      .box_secret = nightweave_core::crypto::SecretBytes(keys.box_private),
      .ollama_url = runtime.base_url(),
      .trust_class = "self_device",
      .owner_id = "owner-1",
      .customer_id = "",
      .trust_domain = "SELF_DEVICE:owner-1",
      .scheduler_url = std::nullopt,
      .backend_ok = std::make_shared<agent::BackendFlag>(true),
      .kill_notify = std::make_shared<agent::Notify>(),
      .signing_key = keys.signing_key().value(),
      .heartbeat_interval_secs = 1.0,
  };
  auto state = std::make_shared<as::AgentState>(
      std::make_shared<agent::NodeRuntime>(),
      nightweave_core::sandbox::platform_sandbox(nightweave_core::sandbox::caps_for_runtime(runtime.base_url())),
      nightweave_core::model_manager::download::manifest_from_models({}), std::move(config));
  as::AgentRunRoute route(state);
  const std::atomic<bool> never{false};
  const auto admit = [&](const std::string& job_id) {
    auto admitted = route.admit(as::RunHead{"application/json"},
                                run_request_body(job_id, agent_test::payload("hello there"), keys.box_public, caller));
    EXPECT_TRUE(admitted.ok());
    return admitted.ok() ? std::move(*admitted) : as::RunJob();
  };

  const as::RunJob short_of_descriptors = admit("job-1");
  as::Reply refused;
  {
    NoDescriptorLeft none;
    ASSERT_TRUE(none.exhausted());
    refused = short_of_descriptors(never);
  }
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"detail":"node busy"})");
  EXPECT_TRUE(runtime.requests("/api/generate").empty());
  const auto after_refusal = state->runtime().snapshot();
  EXPECT_EQ(after_refusal.receipts_written, 0u);
  EXPECT_EQ(after_refusal.inflight_count, 0);

  const as::Reply served = admit("job-2")(never);
  EXPECT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(runtime.requests("/api/generate").size(), 1u);
}

}  // namespace
