#include "mesh/join.hpp"

#include "core/app_handle.hpp"
#include "mesh/contribute_switch.hpp"
#include "mesh/node_worker.hpp"
#include "nightweave_core/enrollment.hpp"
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
using JoinResult = tf::Result<std::string, std::string>;

// A refusal that a fresh session may cure. The words looked for are ASCII, so ASCII lower-casing
// finds them wherever full lower-casing would.
bool authorisation_refusal(const VaneError& e) {
  const std::string text = tf::ascii_lower(e.display());
  for (const char* word : {"401", "unauthorized", "expired", "inactive"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

tf::Result<SigningKey, std::string> signing_key_of(const NodeKeys& keys) {
  auto key = keys.signing_key();
  if (!key) return tf::err(std::string(nightweave_core::crypto::display_text(key.error())));
  return std::move(key).value();
}

}  // namespace

JoinResult JoinGate::run(const std::function<JoinResult()>& join) {
  std::unique_lock lock(mutex_);
  if (busy_) {
    auto shared = running_;
    lock.unlock();
    return shared.get();
  }
  std::promise<JoinResult> promise;
  running_ = promise.get_future().share();
  busy_ = true;
  lock.unlock();

  JoinResult result = tf::err(std::string("join failed"));
  try {
    result = join();
  } catch (const std::exception& e) {
    result = tf::err(std::string(e.what()));
  }
  lock.lock();
  busy_ = false;
  promise.set_value(result);
  return result;
}

JoinResult join_mesh(core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                     const MembershipDeps& deps) {
  if (!deps.contribute_enabled) return tf::err(std::string(contribute_unavailable_text));

  // 1-3: the session (read with the same budget as the login state), the configuration, a copy.
  auto session = deps.sessions->get_login_state();
  if (!session) return tf::err(std::string(kPleaseSignIn));
  const auth::IdentityConfig config = deps.identity_config();
  state::AppSettings copy = state.settings.snapshot();

  // 4-5: consent, and a node that has joined already.
  if (!deps.consent_allows(copy.consent)) return tf::err(std::string(kConsentRequired));
  if (copy.joined && copy.node_id) {
    auto started = start_mesh_worker(state, slots, deps);
    if (!started) return tf::err(std::move(started).error());
    return *copy.node_id;
  }

  // 6-7: the node keys, stored again and checked to be this machine's.
  std::optional<NodeKeys> keys = copy.keys;
  if (!keys) keys = deps.wait_for_keys(deps.join_key_wait);
  if (!keys) {
    return tf::err("node keys not available yet, cannot enroll: " + state::keystore_status_json(deps.keystore_status()));
  }
  auto stored = run_blocking<tf::Status<std::string>>(deps.spawn_blocking,
                                                      [&deps, k = *keys] { return deps.store_node_keys(k); });
  if (!stored) return tf::err("keystore write task failed: " + stored.error());
  if (!*stored) return tf::err(std::move(stored->error()));

  // 8: the host.
  auto assessed = run_blocking<AssessmentResult>(deps.spawn_blocking, [&deps] { return deps.assess_host(); });
  if (!assessed) return tf::err("hardware probe task failed: " + assessed.error());
  const AssessmentResult assessment = std::move(assessed).value();

  // 9-11: registration, with one refresh and retry when the session was refused.
  const std::string box_b64 = tf::base64_encode(keys->box_public);
  auto signing = signing_key_of(*keys);
  if (!signing) return tf::err(std::move(signing).error());
  auto register_with = [&](const std::string& token) {
    return run_blocking<tf::Result<RegisterResponse, VaneError>>(deps.spawn_blocking, [&] {
      return nightweave_core::vane::register_with_vane(config.control_plane_url, kProductName, token, box_b64,
                                                       assessment.profile, *signing);
    });
  };
  auto registered = register_with(session->access_token);
  if (!registered) return tf::err("registration task failed: " + registered.error());
  if (!*registered) {
    if (!authorisation_refusal(registered->error())) return tf::err(registered->error().display());
    auto refreshed = deps.sessions->refresh_tarnid_session(config);
    if (!refreshed) return tf::err(std::move(refreshed).error());
    registered = register_with(refreshed->access_token);
    if (!registered) return tf::err("registration task failed: " + registered.error());
    if (!*registered) return tf::err(registered->error().display());
  }
  const RegisterResponse reply = std::move(*registered).value();

  // 12-14: the models offered, the node's name, the signing key for the agent.
  std::vector<std::string> models = copy.warm_models;
  const std::string runtime_url = deps.runtime_url();
  if (models.empty()) {
    auto listed = run_blocking<std::vector<std::string>>(
        deps.spawn_blocking, [&deps, runtime_url] { return deps.list_installed_models(runtime_url); });
    if (listed) models = std::move(listed).value();
  }
  if (models.empty()) models = assessment.served_models;
  auto named = run_blocking<std::string>(deps.spawn_blocking, [&deps] {
    return nightweave_core::enrollment::default_node_name(deps.hostname);
  });
  const std::string node_name = named ? std::move(named).value() : std::string(nightweave_core::enrollment::kFallbackNodeName);

  // 15: the agent server, under the node id "pending" until the scheduler names the node.
  AgentStart start;
  start.node_id = "pending";
  start.keys = *keys;
  start.ollama_url = runtime_url;
  start.scheduler_url = reply.scheduler_url;
  start.allowed_models = models;
  start.runtime = slots.node_runtime;
  start.port = deps.agent_port;
  // A worker left in the slot (its settings no longer say joined) gives up its server and port.
  if (auto stale = take_worker(slots)) close_worker(*stale);
  auto agent = run_blocking<tf::Result<StartedAgent, std::string>>(
      deps.spawn_blocking, [&deps, start = std::move(start)]() mutable { return deps.start_agent(std::move(start)); });
  if (!agent) return tf::err("agent start task failed: " + agent.error());
  if (!*agent) return tf::err(std::move(agent->error()));
  StartedAgent started = std::move(*agent).value();

  // From here a failure closes the agent server again: nothing serves on the port unrecorded.
  auto fail_stopped = [&](std::string text) -> JoinResult {
    close_worker(*started.worker);
    return tf::err(std::move(text));
  };

  // 16-17: enrollment, then the agent takes the node id the scheduler gave.
  auto enrolled = run_blocking<tf::Result<nightweave_core::enrollment::EnrollResponse, std::string>>(
      deps.spawn_blocking, [&] {
        return nightweave_core::enrollment::enroll_node(reply.scheduler_url, reply.enroll_token, node_name, *keys,
                                                        assessment.profile, models, started.port, deps.host_lookup);
      });
  if (!enrolled) return fail_stopped("enrollment task failed: " + enrolled.error());
  if (!*enrolled) return fail_stopped(std::move(enrolled->error()));
  const std::string node_id = (*enrolled)->node_id;
  set_worker_node_id(*started.worker, node_id);

  // 18-19: only the membership's fields change on the live record, then it is saved as it stands.
  auto saved = state::update_and_persist(app.settings_store(), state, [&](state::AppSettings& s) {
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
  });
  state.agent_port.replace(started.port);
  if (!saved) return fail_stopped(std::move(saved).error());

  // 20-22: start at login, the node worker kept, the node id replied.
  if (auto autostart = app.autostart().enable(); !autostart) return fail_stopped(std::move(autostart).error());
  put_worker(slots, started.worker);
  return node_id;
}

JoinGate& process_join_gate() {
  static JoinGate gate;
  return gate;
}

JoinResult join_mesh_once(JoinGate& gate, core::AppHandle& app, state::RuntimeSlots& slots, state::AppState& state,
                          const MembershipDeps& deps) {
  if (!deps.contribute_enabled) return tf::err(std::string(contribute_unavailable_text));
  return gate.run([&] { return join_mesh(app, slots, state, deps); });
}

}  // namespace tallowfinch::mesh
