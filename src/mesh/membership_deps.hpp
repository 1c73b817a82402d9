#pragma once
// What the membership flows (join, leave, the mesh view and the node worker's start) reach beyond
// the shared state: the switch, the sign-in session, the node keys, the host probe, the services'
// addresses and the agent server. Start-up builds one set (default_membership_deps) and hands it to
// every flow; tests build their own, point them at stand-ins and hold a flow inside one of them.
//
// The flows run where they may block and call these directly: the join, the launch-time worker
// start and a leave's rest (after its first turn, which calls none of these) on threads of their
// own, the mesh view on a blocking row, the start after a late keystore read on the blocking
// pool. The secret store, the host probe's tools, DNS look-ups, the "hostname" child, HTTP
// requests and the key waits never run on the asynchronous pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/session_service.hpp"
#include "mesh/keystore_gate.hpp"
#include "mesh/node_worker.hpp"
#include "nightweave_core/consent.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/enrollment.hpp"
#include "nightweave_core/hardware_profile.hpp"
#include "nightweave_core/keystore/key_store.hpp"
#include "nightweave_core/mesh.hpp"
#include "state/keystore_status.hpp"
#include "tf/platform/secret_store.hpp"
#include "tf/result.hpp"

namespace tallowfinch::mesh {

inline constexpr std::uint16_t kAgentPort = 9100;
inline constexpr std::chrono::seconds kJoinKeyWait{120};
// The launch-time start waits less: the keystore read starts the worker itself once it ends.
inline constexpr std::chrono::seconds kWorkerKeyWait{30};

struct MembershipDeps {
  // The contribute switch as a value: the flows run switched on in tests of the ordinary build.
  bool contribute_enabled = false;
  std::shared_ptr<auth::SessionService> sessions;
  std::function<auth::IdentityConfig()> identity_config;
  // Asked on the live record under the membership mutex: it reads no file.
  std::function<bool(const nightweave_core::consent::DonorConsent&)> consent_allows;
  // The node keys, waiting at most the budget for the keystore read; the read's status.
  std::function<std::optional<nightweave_core::crypto::NodeKeys>(std::chrono::milliseconds)> wait_for_keys;
  std::function<state::KeystoreStatus()> keystore_status;
  // Blocking: stores the keys and checks that they are the machine's.
  std::function<tf::Status<nightweave_core::keystore::KeyStoreError>(const nightweave_core::crypto::NodeKeys&)>
      store_node_keys;
  // Blocking: the host probe and its assessment.
  std::function<nightweave_core::assessment::AssessmentResult()> assess_host;
  // The local model runtime's base URL for the agent.
  std::function<std::string()> runtime_url;
  // Blocking: the runtime's installed models, empty on any failure.
  std::function<std::vector<std::string>(const std::string&)> list_installed_models;
  nightweave_core::enrollment::HostLookup host_lookup;
  nightweave_core::enrollment::HostnameRunner hostname;
  AgentStarter start_agent;
  // Blocking: the signed node heartbeat and the node list (nightweave_core::mesh).
  std::function<tf::Status<std::string>(const std::string& base_url, const std::string& node_id,
                                        const nightweave_core::mesh::NodeHeartbeat&)>
      send_heartbeat;
  std::function<tf::Result<std::vector<tf::json::Value>, nightweave_core::mesh::MeshGuardError>(const std::string&)>
      fetch_node_list;
  std::uint16_t agent_port = kAgentPort;
  std::chrono::milliseconds join_key_wait = kJoinKeyWait;
  std::chrono::milliseconds worker_key_wait = kWorkerKeyWait;
  // The current time as RFC 3339 text with milliseconds and "Z".
  std::function<std::string()> now_text;
};

// The real set: the build's switch, the given session service, keystore gate and secret store (the
// node keys are stored there), the host probe and the agent server.
MembershipDeps default_membership_deps(std::shared_ptr<auth::SessionService> sessions,
                                       std::shared_ptr<KeystoreGate> gate,
                                       std::shared_ptr<tf::platform::SecretStore> secrets);

}  // namespace tallowfinch::mesh
