#include "mesh/join.hpp"

#include <future>

#include "core/app_handle.hpp"
#include "mesh/node_worker.hpp"
#include "nightweave_core/enrollment.hpp"
#include "nightweave_core/mesh.hpp"
#include "nightweave_core/vane.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "state/settings_store.hpp"
#include "tf/encoding.hpp"
#include "tf/text.hpp"

namespace tallowfinch::mesh {

namespace {

using nightweave_core::assessment::AssessmentResult;
using nightweave_core::crypto::NodeKeys;
using nightweave_core::crypto::SigningKey;
using nightweave_core::vane::RegisterResponse;
using nightweave_core::vane::VaneError;

// A refusal that a fresh session may cure. The words looked for are ASCII, so ASCII lower-casing
// finds them wherever full lower-casing would.
bool authorisation_refusal(const VaneError& e) {
  const std::string text = tf::ascii_lower(e.display());
  for (const char* word : {"401", "unauthorized", "expired", "inactive"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void JoinGate::run(const std::function<JoinResult()>& join, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) {
      waiters_.push_back(std::move(done));
      return;
    }
    busy_ = true;
  }
  const JoinResult result = [&]() -> JoinResult {
    try {
      return join();
    } catch (const std::exception& e) {
      return tf::err(MeshError(MeshError::Kind::join_interrupted, e.what()));
    }
  }();
  std::vector<Done> waiting;
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    waiting.swap(waiters_);
  }
  done(result);
  for (auto& waiter : waiting) waiter(result);
}

JoinResult JoinGate::run(const std::function<JoinResult()>& join) {
  std::promise<JoinResult> answered;
  auto answer = answered.get_future();
  run(join, [&answered](const JoinResult& result) { answered.set_value(result); });
  return answer.get();
}

JoinResult join_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                     const MembershipDeps& deps) {
  if (!deps.contribute_enabled) return tf::err(MeshError(MeshError::Kind::contribute_unavailable));

  // First the session (read with the same budget as the login state), the configuration, a copy.
  auto session = deps.sessions->get_login_state();
  if (!session) return tf::err(MeshError(MeshError::Kind::sign_in_required));
  const auth::IdentityConfig config = deps.identity_config();
  // The counts before the copy: a leave or revoke from here on is seen before the agent serves.
  const MembershipCounts began = membership_counts(slots);
  state::AppSettings copy = state.settings.snapshot();

  // Then consent, and a node that has joined already.
  if (!deps.consent_allows(copy.consent)) return tf::err(MeshError(MeshError::Kind::consent_required));
  if (copy.joined && copy.node_id) {
    TF_RETURN_IF_ERROR(start_mesh_worker(state, slots, deps));
    return *copy.node_id;
  }

  // The node keys, stored again and checked to be this machine's.
  std::optional<NodeKeys> keys = copy.keys;
  if (!keys) keys = deps.wait_for_keys(deps.join_key_wait);
  if (!keys) {
    return tf::err(
        MeshError(MeshError::Kind::keys_not_ready_to_enroll, state::keystore_status_json(deps.keystore_status())));
  }
  TF_RETURN_IF_ERROR(deps.store_node_keys(*keys));

  // The host.
  const AssessmentResult assessment = deps.assess_host();

  // Registration, with one refresh and retry when the session was refused.
  const std::string box_b64 = tf::base64_encode(keys->box_public);
  TF_ASSIGN_OR_RETURN(const SigningKey signing, keys->signing_key());
  auto register_with = [&](const std::string& token) {
    return nightweave_core::vane::register_with_vane(config.control_plane_url, kProductName, token, box_b64,
                                                     assessment.profile, signing);
  };
  auto registered = register_with(session->access_token);
  if (!registered) {
    if (!authorisation_refusal(registered.error())) return tf::err(MeshError(registered.error()));
    TF_ASSIGN_OR_RETURN(const auth::TarnidSession refreshed, deps.sessions->refresh_tarnid_session(config));
    registered = register_with(refreshed.access_token);
  }
  if (!registered) return tf::err(std::move(registered).error());
  const RegisterResponse reply = std::move(registered).value();

  // The models offered, the node's name, the signing key for the agent.
  std::vector<std::string> models = copy.warm_models;
  const std::string runtime_url = deps.runtime_url();
  if (models.empty()) models = deps.list_installed_models(runtime_url);
  if (models.empty()) models = assessment.served_models;
  const std::string node_name = nightweave_core::enrollment::default_node_name(deps.hostname);

  // The agent server, under the node id "pending" until the scheduler names the node.
  AgentStart start;
  start.node_id = "pending";
  start.keys = *keys;
  start.ollama_url = runtime_url;
  start.scheduler_url = reply.scheduler_url;
  start.allowed_models = models;
  start.runtime = slots.node_runtime;
  start.port = deps.agent_port;
  // A worker left in the slot (its settings no longer say joined) gives up its server and port.
  std::shared_ptr<NodeWorker> stale;
  {
    std::lock_guard turn(slots.membership_mutex);
    if (auto lost = membership_lost(slots, began, state.settings.snapshot(), deps, "join")) return tf::err(*lost);
    stale = take_worker(slots);
    if (stale) {
      signal_worker(*stale);
      state.agent_port.replace(std::nullopt);
    }
  }
  if (stale) close_worker(*stale);
  TF_ASSIGN_OR_RETURN(const StartedAgent agent, deps.start_agent(std::move(start)));
  const std::shared_ptr<NodeWorker> worker = agent.worker;
  const std::uint16_t port = agent.port;

  // From here a failure closes the agent server again (outside the turn), and nothing it wrote
  // stays: nothing serves on the port unrecorded.
  auto fail_closed = [&](MeshError error) -> JoinResult {
    close_worker(*worker);
    return tf::err(std::move(error));
  };
  // Until the slot holds it, the agent is pending: a revoke or leave signals it there.
  {
    std::lock_guard turn(slots.membership_mutex);
    if (auto lost = membership_lost(slots, began, state.settings.snapshot(), deps, "join")) {
      signal_worker(*worker);
      return fail_closed(std::move(*lost));
    }
    slots.pending_workers.push_back(worker);
  }
  auto unpend = [&] {
    std::lock_guard turn(slots.membership_mutex);
    drop_pending_locked(slots, worker);
  };

  // Enrollment, then the agent takes the node id the scheduler gave.
  auto enrolled = nightweave_core::enrollment::enroll_node(reply.scheduler_url, reply.enroll_token, node_name, *keys,
                                                           assessment.profile, models, port, deps.host_lookup);
  if (!enrolled) {
    unpend();
    return fail_closed(MeshError(MeshError::Kind::enrollment_failed, std::move(enrolled).error()));
  }
  const std::string node_id = enrolled->node_id;
  set_worker_node_id(*worker, node_id);

  // Last, in the join's turn: the live record checked again, then start at login, the membership's
  // fields and the save, the agent port and the slot, all or none. Start at login comes before the
  // save so that a failure of either leaves the record, the file and start at login as they were.
  std::optional<MeshError> failed;
  {
    std::lock_guard turn(slots.membership_mutex);
    drop_pending_locked(slots, worker);
    const state::AppSettings live = state.settings.snapshot();
    if (auto lost = membership_lost(slots, began, live, deps, "join")) {
      failed = std::move(lost);
    } else if (auto autostart = app.autostart().enable(); !autostart) {
      failed = MeshError(MeshError::Kind::autostart_failed, std::move(autostart).error());
    } else {
      auto write_membership = [&](state::AppSettings& s) {
        s.joined = true;
        s.node_id = node_id;
        s.keys = *keys;
        s.assessment = assessment;
        s.host_capacity = assessment.host_capacity;
        s.model_recommendation = assessment.recommendation;
        s.warm_models = models;
        s.scheduler_url = reply.scheduler_url;
        s.enroll_token = reply.enroll_token;
        s.node_name = node_name;
        s.autostart = true;
      };
      // Saved first, then put in memory: a save that fails leaves memory and the file as they were.
      tf::Status<state::StoreError> saved = tf::Unit{};
      {
        std::lock_guard store(state.store_mutex);
        state::AppSettings next = state.settings.snapshot();
        write_membership(next);
        saved = state::persist_settings(*state.store, next);
        if (saved) state.settings.write(write_membership);
      }
      if (!saved) {
        (void)app.autostart().disable();
        failed = MeshError(saved.error());
      } else {
        state.agent_port.replace(port);
        std::lock_guard lock(slots.node_worker_mutex);
        slots.node_worker = worker;
      }
    }
    if (failed) signal_worker(*worker);
  }
  if (failed) {
    // The scheduler has the node enrolled: it hears that the node is draining (whatever it answers).
    const std::string timestamp = deps.now_text();
    if (auto beat = nightweave_core::mesh::make_node_heartbeat(node_id, "draining", timestamp, keys->sign_private)) {
      (void)deps.send_heartbeat(reply.scheduler_url, node_id, *beat);
    }
    return fail_closed(std::move(*failed));
  }
  return node_id;
}

JoinResult join_mesh_once(JoinGate& gate, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                          const MembershipDeps& deps) {
  if (!deps.contribute_enabled) return tf::err(MeshError(MeshError::Kind::contribute_unavailable));
  return gate.run([&] { return join_mesh(app, slots, state, deps); });
}

void join_mesh_once(JoinGate& gate, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                    const MembershipDeps& deps, JoinGate::Done done) {
  if (!deps.contribute_enabled) {
    done(tf::err(MeshError(MeshError::Kind::contribute_unavailable)));
    return;
  }
  gate.run([&] { return join_mesh(app, slots, state, deps); }, std::move(done));
}

}  // namespace tallowfinch::mesh
