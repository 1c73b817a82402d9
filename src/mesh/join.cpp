#include "mesh/join.hpp"

#include <future>
#include <mutex>
#include <vector>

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
  if (!runs_.enter(std::move(done))) return;
  // Whatever the join throws ends the run with a result; the gate is freed before anyone hears it.
  runs_.end(interrupted_as_error(join, "the join was interrupted"));
}

JoinResult JoinGate::run(const std::function<JoinResult()>& join) {
  std::promise<JoinResult> answered;
  auto answer = answered.get_future();
  run(join, [&answered](const JoinResult& result) { answered.set_value(result); });
  return answer.get();
}

namespace {

// One join's working record: what it was given, what it began under, and what each step adds.
struct Joining {
  Joining(core::AppHandle& a, state::RuntimeSlots& sl, state::AppState& st, const MembershipDeps& d)
      : app(a), slots(sl), state(st), deps(d), began(membership_counts(sl)), copy(st.settings.snapshot()) {}

  core::AppHandle& app;
  state::RuntimeSlots& slots;
  state::AppState& state;
  const MembershipDeps& deps;
  // The counts before the copy: a leave or revoke from here on is seen before the agent serves.
  MembershipCounts began;
  state::AppSettings copy;
  NodeKeys keys;
  AssessmentResult assessment;
  RegisterResponse registered;
  std::string runtime_url;  // the local model runtime's, read once
  std::vector<std::string> models;
  std::string node_name;
  std::shared_ptr<NodeWorker> worker;  // the agent, once started (serving on worker->port)
  std::string node_id;                 // the scheduler's, once enrolled
};

// The node keys (the copy's, else the keystore read's), stored again and checked to be this
// machine's.
tf::Status<MeshError> store_keys(Joining& j) {
  std::optional<NodeKeys> keys = j.copy.keys;
  if (!keys) keys = j.deps.wait_for_keys(j.deps.join_key_wait);
  if (!keys) {
    return tf::err(
        MeshError(MeshError::Kind::keys_not_ready_to_enroll, state::keystore_status_json(j.deps.keystore_status())));
  }
  TF_RETURN_IF_ERROR(j.deps.store_node_keys(*keys));
  j.keys = std::move(*keys);
  return tf::Unit{};
}

// Registration with the control plane, with one refresh and retry when the session was refused.
tf::Status<MeshError> register_node(Joining& j, const auth::TarnidSession& session,
                                    const auth::IdentityConfig& config) {
  const std::string box_b64 = tf::base64_encode(j.keys.box_public);
  TF_ASSIGN_OR_RETURN(const SigningKey signing, j.keys.signing_key());
  auto register_with = [&](const std::string& token) {
    return nightweave_core::vane::register_with_vane(config.control_plane_url, kProductName, token, box_b64,
                                                     j.assessment.profile, signing);
  };
  auto registered = register_with(session.access_token);
  if (!registered) {
    if (!authorisation_refusal(registered.error())) return tf::err(MeshError(registered.error()));
    TF_ASSIGN_OR_RETURN(const auth::TarnidSession refreshed, j.deps.sessions->refresh_tarnid_session(config));
    registered = register_with(refreshed.access_token);
  }
  // Checked and taken apart in place: GCC 12 takes a copy of the result for one that may be unset.
  if (!registered) return tf::err(MeshError(std::move(registered).error()));
  j.registered = std::move(registered).value();
  return tf::Unit{};
}

// The model runtime's address, the models offered (the settings', else the runtime's, else the
// assessment's) and the node's name.
void choose_offer(Joining& j) {
  j.runtime_url = j.deps.runtime_url();
  j.models = j.copy.warm_models;
  if (j.models.empty()) j.models = j.deps.list_installed_models(j.runtime_url);
  if (j.models.empty()) j.models = j.assessment.served_models;
  j.node_name = nightweave_core::enrollment::default_node_name(j.deps.hostname);
}

// The agent server, under the node id "pending" until the scheduler names the node. In a turn
// before it: the live record checked, and a worker left in the slot (its settings no longer say
// joined) gives up its server and port. In a turn after it: checked again, then the agent is
// pending, where a revoke or leave signals it. A failure here leaves no agent serving.
tf::Status<MeshError> start_pending_agent(Joining& j) {
  AgentStart start;
  start.node_id = "pending";
  start.keys = j.keys;
  start.ollama_url = j.runtime_url;
  start.scheduler_url = j.registered.scheduler_url;
  start.allowed_models = j.models;
  start.runtime = j.slots.node_runtime;
  start.port = j.deps.agent_port;
  std::shared_ptr<NodeWorker> stale;
  {
    std::lock_guard turn(j.slots.membership_mutex);
    if (auto lost = membership_lost(j.slots, j.began, j.state.settings.snapshot(), j.deps, "join")) {
      return tf::err(*lost);
    }
    stale = take_worker(j.slots);
    if (stale) {
      signal_worker(*stale);
      j.state.agent_port.replace(std::nullopt);
    }
  }
  if (stale) close_worker(*stale);
  TF_ASSIGN_OR_RETURN(const StartedAgent agent, j.deps.start_agent(std::move(start)));
  std::optional<MeshError> lost;
  {
    std::lock_guard turn(j.slots.membership_mutex);
    lost = membership_lost(j.slots, j.began, j.state.settings.snapshot(), j.deps, "join");
    if (lost) {
      signal_worker(*agent.worker);
    } else {
      j.slots.pending_workers.push_back(agent.worker);
    }
  }
  if (lost) {
    close_worker(*agent.worker);  // outside the turn: a server's drain never holds up a stop
    return tf::err(std::move(*lost));
  }
  j.worker = agent.worker;
  return tf::Unit{};
}

// Enrollment with the scheduler; the agent takes the node id it gives.
tf::Status<MeshError> enrol(Joining& j) {
  auto enrolled = nightweave_core::enrollment::enroll_node(j.registered.scheduler_url, j.registered.enroll_token,
                                                           j.node_name, j.keys, j.assessment.profile, j.models,
                                                           j.worker->port, j.deps.host_lookup);
  if (!enrolled) return tf::err(MeshError(MeshError::Kind::enrollment_failed, std::move(enrolled).error()));
  j.node_id = enrolled->node_id;
  set_worker_node_id(*j.worker, j.node_id);
  return tf::Unit{};
}

// The join's writes, on whichever record they go into.
void write_membership(const Joining& j, state::AppSettings& s) {
  s.joined = true;
  s.node_id = j.node_id;
  s.keys = j.keys;
  s.assessment = j.assessment;
  s.host_capacity = j.assessment.host_capacity;
  s.model_recommendation = j.assessment.recommendation;
  s.warm_models = j.models;
  s.scheduler_url = j.registered.scheduler_url;
  s.enroll_token = j.registered.enroll_token;
  s.node_name = j.node_name;
  s.autostart = true;
}

// Last, in the join's turn: the live record checked again, then start at login, the membership's
// fields and the save, the agent port and the slot, all or none. Start at login comes before the
// save so that a failure of either leaves the record, the file and start at login as they were.
// On a failure the agent is signalled (no longer pending either way).
tf::Status<MeshError> commit_membership(Joining& j) {
  std::lock_guard turn(j.slots.membership_mutex);
  drop_pending_locked(j.slots, j.worker);
  auto failed = [&](MeshError error) -> tf::Status<MeshError> {
    signal_worker(*j.worker);
    return tf::err(std::move(error));
  };
  if (auto lost = membership_lost(j.slots, j.began, j.state.settings.snapshot(), j.deps, "join")) {
    return failed(std::move(*lost));
  }
  if (auto autostart = j.app.autostart().enable(); !autostart) {
    return failed(MeshError(MeshError::Kind::autostart_failed, std::move(autostart).error()));
  }
  // Saved first, then put in memory: a save that fails leaves memory and the file as they were.
  tf::Status<state::StoreError> saved = tf::Unit{};
  {
    std::lock_guard store(j.state.store_mutex);
    state::AppSettings next = j.state.settings.snapshot();
    write_membership(j, next);
    saved = state::persist_settings(*j.state.store, next);
    if (saved) j.state.settings.write([&](state::AppSettings& s) { write_membership(j, s); });
  }
  if (!saved) {
    (void)j.app.autostart().disable();
    return failed(MeshError(saved.error()));
  }
  j.state.agent_port.replace(j.worker->port);
  std::lock_guard lock(j.slots.node_worker_mutex);
  j.slots.node_worker = j.worker;
  return tf::Unit{};
}

// After a failed commit the scheduler has the node enrolled: it hears that the node is draining
// (whatever it answers).
void announce_draining(const Joining& j) {
  const std::string timestamp = j.deps.now_text();
  if (auto beat = nightweave_core::mesh::make_node_heartbeat(j.node_id, "draining", timestamp, j.keys.sign_private)) {
    (void)j.deps.send_heartbeat(j.registered.scheduler_url, j.node_id, *beat);
  }
}

}  // namespace

JoinResult join_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                     const MembershipDeps& deps) {
  if (!deps.contribute_enabled) return tf::err(MeshError(MeshError::Kind::contribute_unavailable));

  // First the session (read with the same budget as the login state), the configuration, a copy.
  auto session = deps.sessions->get_login_state();
  if (!session) return tf::err(MeshError(MeshError::Kind::sign_in_required));
  const auth::IdentityConfig config = deps.identity_config();
  Joining j(app, slots, state, deps);

  // Then consent, a node that has joined already, and a leave under way.
  if (!deps.consent_allows(j.copy.consent)) return tf::err(MeshError(MeshError::Kind::consent_required));
  if (j.copy.joined && j.copy.node_id) {
    TF_RETURN_IF_ERROR(start_mesh_worker(state, slots, deps));
    return *j.copy.node_id;
  }
  if (j.began.leaving) return tf::err(MeshError(MeshError::Kind::left_during, "join"));

  TF_RETURN_IF_ERROR(store_keys(j));
  j.assessment = deps.assess_host();
  TF_RETURN_IF_ERROR(register_node(j, *session, config));
  choose_offer(j);
  TF_RETURN_IF_ERROR(start_pending_agent(j));
  // From here a failure closes the agent server again (outside the turn), and nothing it wrote
  // stays: nothing serves on the port unrecorded.
  if (auto enrolled = enrol(j); !enrolled) {
    {
      std::lock_guard turn(slots.membership_mutex);
      drop_pending_locked(slots, j.worker);
    }
    close_worker(*j.worker);
    return tf::err(std::move(enrolled).error());
  }
  if (auto committed = commit_membership(j); !committed) {
    announce_draining(j);
    close_worker(*j.worker);
    return tf::err(std::move(committed).error());
  }
  return j.node_id;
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
