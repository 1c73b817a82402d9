/*
 * Builds the production MembershipDeps by binding each field to a real call into the core library,
 * the state layer or the platform, so the flows can reach them only through the struct. The
 * contribute switch and the legacy choice are read once, here. Every other value is read or probed
 * each time a flow calls its function. The session service, keystore gate and secret store are
 * held by shared_ptr in the struct or its lambdas, so any copy of the result keeps them alive.
 * Fields not set here keep the struct's defaults, such as agent_port and the key-wait budgets.
 */
#include "mesh/membership_deps.hpp"

#include <thread>

#include "mesh/contribute_switch.hpp"
#include "mesh/keystore_gate.hpp"
#include "nightweave_core/assessment_builders.hpp"
#include "nightweave_core/keystore/key_store.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/model_manager/host_probe.hpp"
#include "state/app_ollama_url.hpp"
#include "state/settings_store.hpp"
#include "tf/platform/secret_store.hpp"
#include "tf/time.hpp"

namespace tallowfinch::mesh {

MembershipDeps default_membership_deps(std::shared_ptr<auth::SessionService> sessions,
                                       std::shared_ptr<KeystoreGate> gate,
                                       std::shared_ptr<tf::platform::SecretStore> secrets) {
  namespace ks = nightweave_core::keystore;
  MembershipDeps d;
  d.contribute_enabled = contribute_feature_enabled();
  d.sessions = std::move(sessions);
  d.identity_config = [] { return auth::identity_config(); };
  // The legacy choice is read once, here, before any flow runs: nothing writes that file, and the
  // flows ask the rule under the membership mutex, where no file is read.
  const bool legacy_contribution = d.contribute_enabled && state::legacy_contribution_chosen();
  d.consent_allows = [legacy_contribution](const nightweave_core::consent::DonorConsent& c) {
    return state::stranger_jobs_allowed(c, legacy_contribution);
  };
  // The real steady clock and a real sleep are passed in as functions, so wait_for_node_keys does
  // its polling against whatever time source it is given.
  d.wait_for_keys = [gate](std::chrono::milliseconds budget) {
    return wait_for_node_keys(
        *gate, budget, [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  };
  d.keystore_status = [gate] { return gate->status_snapshot(); };
  d.store_node_keys =
      [secrets = std::move(secrets)](const nightweave_core::crypto::NodeKeys& keys) -> tf::Status<ks::KeyStoreError> {
    // A fresh context is made on each call, with the home directory read from the environment at
    // that moment. The first failing step returns its error, so keys that were stored but fail
    // require_machine_keys still report a failure.
    const ks::KeyStoreContext ctx{*secrets, ks::home_from_environment()};
    TF_RETURN_IF_ERROR(ks::store_keys(ctx, keys));
    return ks::require_machine_keys(ctx, keys);
  };
  d.assess_host = [] {
    const auto capacity = nightweave_core::model_manager::probe::probe_host();
    // The runtime counts as installed whenever the app has its own URL for it. Because ||
    // short-circuits, detection then never runs.
    const bool installed = state::app_ollama_url().has_value() || nightweave_core::assessment::ollama_installed();
    return nightweave_core::assessment::assess_capacity(capacity, installed);
  };
  d.runtime_url = [] { return state::ollama_base_url(); };
  d.list_installed_models = [](const std::string& url) {
    return nightweave_core::model_manager::download::agent_list_installed_models(url);
  };
  d.host_lookup = nightweave_core::enrollment::system_host_lookup();
  d.hostname = nightweave_core::enrollment::system_hostname_runner();
  d.start_agent = start_agent_server_worker;
  d.send_heartbeat = [](const std::string& base, const std::string& node_id,
                        const nightweave_core::mesh::NodeHeartbeat& heartbeat) {
    return nightweave_core::mesh::send_node_heartbeat(base, node_id, heartbeat);
  };
  d.fetch_node_list = [](const std::string& base) { return nightweave_core::mesh::fetch_node_list(base); };
  d.now_text = [] { return tf::now_rfc3339_utc_millis(); };
  return d;
}

}  // namespace tallowfinch::mesh
