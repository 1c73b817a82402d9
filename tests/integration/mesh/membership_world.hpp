#pragma once
// A world for the membership flows switched on: the shared state, a fake application with a real
// settings file, a stored sign-in session in an in-memory secret store, the identity service, the
// control plane and the scheduler stand-ins, and a real agent server on an ephemeral loopback port.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/session_store.hpp"
#include "identity_fakes.hpp"
#include "mesh/membership_deps.hpp"
#include "mesh/node_worker.hpp"
#include "mesh_fakes.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/consent.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf_fakes/scheduler.hpp"
#include "tf_fakes/secret_store.hpp"

namespace mesh_test {

using namespace tallowfinch;
using nightweave_core::crypto::NodeKeys;

inline nightweave_core::assessment::AssessmentResult sample_assessment() {
  nightweave_core::assessment::AssessmentResult a;
  a.profile.os = "macos";
  a.profile.cpu_cores = 8;
  a.profile.ram_gb = 16;
  a.profile.gpus = {{"Apple M1", 16}};
  a.served_models = {"served:1b"};
  a.starter_model = "served:1b";
  a.model_class = "T1";
  return a;
}

// Holds a flow at a call site of its dependencies: the next pass() after arm() blocks until
// release(), and reached() tells the test that the flow is there.
class Hold {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void pass() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    inside_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Bounded only against a hang.
  bool reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool inside_ = false;
  bool released_ = false;
};

struct World {
  tf::testing::TempDir dir;
  tf::testing::FakeApp app{dir.path()};
  std::shared_ptr<state::AppState> state = state::app_state_new(app.store);
  std::shared_ptr<state::RuntimeSlots> slots =
      state::runtime_slots_new(std::make_shared<nightweave_core::agent::NodeRuntime>(),
                               std::make_shared<nightweave_core::model_manager::download::DownloadSession>());
  std::shared_ptr<tf_fakes::MemorySecretStore> secrets = std::make_shared<tf_fakes::MemorySecretStore>();
  tf_fakes::FakeIdentityService identity{"id-token-of-the-user"};
  tf_fakes::FakeScheduler scheduler;
  tf_fakes::FakeControlPlane plane;
  NodeKeys keys = NodeKeys::generate();
  std::optional<NodeKeys> gate_keys = keys;
  std::atomic<int> keys_stored{0};
  std::mutex mutex;
  std::vector<std::shared_ptr<mesh::NodeWorker>> agents;  // every agent started, in order
  mesh::MembershipDeps deps;

  World() {
    plane.set_scheduler_url(scheduler.base_url() + "/");
    auth::TarnidSession session{"user-1", "org-1", "access-0", "refresh-0"};
    (void)auth::write_keychain_session(*secrets, session);
    identity.accept_refresh_token("refresh-0");

    auto spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
    auto config = [this] {
      auth::IdentityConfig c;
      c.identity_url = identity.base_url();
      c.control_plane_url = plane.base_url();
      return c;
    };
    auth::AuthDeps auth_deps;
    auth_deps.secrets = secrets;
    auth_deps.executor = core::Executor(spawn, spawn);
    auth_deps.config = config;
    deps.contribute_enabled = true;
    deps.sessions = std::make_shared<auth::SessionService>(auth_deps);
    deps.identity_config = config;
    deps.consent_allows = [](const nightweave_core::consent::DonorConsent& c) {
      return nightweave_core::consent::may_accept_stranger_jobs(c);
    };
    deps.wait_for_keys = [this](std::chrono::milliseconds) { return gate_keys; };
    deps.keystore_status = [] { return state::KeystoreStatus(state::KeystorePending{0}); };
    deps.store_node_keys = [this](const NodeKeys&) -> tf::Status<nightweave_core::keystore::KeyStoreError> {
      ++keys_stored;
      return tf::Unit{};
    };
    deps.assess_host = [] { return sample_assessment(); };
    deps.runtime_url = [] { return std::string("http://127.0.0.1:1"); };
    deps.list_installed_models = [](const std::string&) { return std::vector<std::string>{}; };
    deps.host_lookup.env = [](const char*) { return std::nullopt; };
    deps.host_lookup.route_from = [](const std::string&, std::uint16_t) { return std::nullopt; };
    deps.hostname = [] { return std::optional<std::string>("studio.local\n"); };
    deps.start_agent = [this](mesh::AgentStart start) {
      auto started = mesh::start_agent_server_worker(std::move(start));
      if (started) {
        std::lock_guard lock(mutex);
        agents.push_back(started->worker);
      }
      return started;
    };
    deps.agent_port = 0;
    deps.send_heartbeat = [](const std::string& base, const std::string& node_id,
                             const nightweave_core::mesh::NodeHeartbeat& heartbeat) {
      return nightweave_core::mesh::send_node_heartbeat(base, node_id, heartbeat);
    };
    deps.fetch_node_list = [](const std::string& base) { return nightweave_core::mesh::fetch_node_list(base); };
    deps.now_text = [] { return std::string("2026-06-01T08:30:05.123Z"); };

    state->settings.write([](state::AppSettings& s) {
      s.consent.granted_at = "2026-06-01T08:00:00.000Z";
      s.consent.version = nightweave_core::consent::default_consent_version();
    });
  }

  // A released worker stops nothing: every agent the world started is stopped with it, so that the
  // next case in the same process finds the agent's port free.
  ~World() {
    std::vector<std::shared_ptr<mesh::NodeWorker>> started;
    {
      std::lock_guard lock(mutex);
      started = agents;
    }
    for (const auto& agent : started) mesh::close_worker(*agent);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::shared_ptr<mesh::NodeWorker> worker() {
    std::lock_guard lock(slots->node_worker_mutex);
    return slots->node_worker;
  }
};

}  // namespace mesh_test
