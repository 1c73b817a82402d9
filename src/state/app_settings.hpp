#pragma once
// The one persisted record of user and node settings.
//
// Two written forms: the value form (the settings store; keys of every object in ascending byte
// order) and the text form (replies to the page; keys in declaration order). keys, host_capacity
// and model_recommendation are left out when absent; enroll_token, node_id, node_name and
// assessment are written as null. Reading takes the object or the array form; see the field
// list below for what a missing key or a short array gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/consent.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/hardware_profile.hpp"
#include "nightweave_core/model_manager/host_capacity.hpp"
#include "nightweave_core/model_manager/recommendation.hpp"
#include "nightweave_core/policy_config.hpp"
#include "tf/record.hpp"
#include "tf/result.hpp"

namespace tallowfinch::state {

// The maker's scheduler service: scheme and host only, no trailing slash.
inline constexpr std::string_view kDefaultSchedulerUrl = "https://scheduler.olvendra.com";

// Member initialisers give the fresh record that start-up puts into the application state. They
// are not the defaults for missing keys (see the traits below): a missing consent, for example,
// is the empty consent, and scheduler_url, policy, autostart and joined are required.
struct AppSettings {
  std::string scheduler_url{kDefaultSchedulerUrl};
  std::optional<std::string> enroll_token;
  std::optional<std::string> node_id;
  std::optional<std::string> node_name;
  std::optional<nightweave_core::crypto::NodeKeys> keys;  // in memory only; never stored
  std::optional<nightweave_core::assessment::AssessmentResult> assessment;
  bool models_ready = false;
  std::vector<std::string> warm_models;
  std::optional<nightweave_core::model_manager::probe::HostCapacity> host_capacity;
  std::optional<nightweave_core::model_manager::recommend::Recommendation> model_recommendation;
  nightweave_core::policy::PolicyConfig policy;
  bool autostart = false;
  bool joined = false;
  nightweave_core::consent::DonorConsent consent;  // version "" and neither time
  bool engine_enabled = true;
  std::uint64_t min_allowed_build = 1;
  std::vector<std::string> revoked_update_signers;

  bool operator==(const AppSettings&) const = default;
};

inline constexpr std::size_t kAppSettingsFieldCount = 17;

// The fresh record: the built-in scheduler URL, nothing optional present, the fresh policy
// (5, 40, false, none, none, 1, false, false), the empty consent, engine_enabled true,
// min_allowed_build 1.
AppSettings fresh_app_settings();

// The value form, for the settings store. Writing cannot fail; the error side carries a display
// text for callers that pass a failure on.
tf::Result<tf::json::Value, std::string> app_settings_to_value(const AppSettings& settings);

// The text form of every command reply that carries the record.
std::string write_app_settings_json(AppSettings settings);

// Readers of the object or array form: from a value taken from the store, and from a value
// borrowed from a command's arguments. Both apply the same rules and give the shared reading
// error texts.
tf::json::ReadResult<AppSettings> app_settings_from_value(tf::json::Value value);
tf::json::ReadResult<AppSettings> app_settings_from_value_ref(const tf::json::Value& value);

// The field number 0 to 16 of a key (exact, case-sensitive); 17 for a key that is ignored.
std::size_t app_settings_field_index(std::string_view key);

}  // namespace tallowfinch::state

template <>
struct tf::json::RecordTraits<tallowfinch::state::AppSettings> {
  using S = tallowfinch::state::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  // Array form: a short array ends in the invalid-length error at the first position that is
  // neither `keys` (4) nor one of 6..9 or 13..16, whose missing elements take the defaults below.
  static constexpr auto fields = std::make_tuple(
      required("scheduler_url", &S::scheduler_url),  // 0
      optional("enroll_token", &S::enroll_token),    // 1
      optional("node_id", &S::node_id),              // 2
      optional("node_name", &S::node_name),          // 3
      defaulted(
          "keys", &S::keys, [] { return std::optional<nightweave_core::crypto::NodeKeys>{}; },  // 4
          Absent::omit),
      optional("assessment", &S::assessment),                                                // 5
      defaulted("models_ready", &S::models_ready, [] { return false; }),                     // 6
      defaulted("warm_models", &S::warm_models, [] { return std::vector<std::string>{}; }),  // 7
      defaulted(
          "host_capacity", &S::host_capacity,  // 8
          [] { return std::optional<nightweave_core::model_manager::probe::HostCapacity>{}; }, Absent::omit),
      defaulted(
          "model_recommendation", &S::model_recommendation,  // 9
          [] { return std::optional<nightweave_core::model_manager::recommend::Recommendation>{}; }, Absent::omit),
      required("policy", &S::policy),                                                              // 10
      required("autostart", &S::autostart),                                                        // 11
      required("joined", &S::joined),                                                              // 12
      defaulted("consent", &S::consent, [] { return nightweave_core::consent::DonorConsent{}; }),  // 13
      defaulted("engine_enabled", &S::engine_enabled, [] { return true; }),                        // 14
      defaulted("min_allowed_build", &S::min_allowed_build, [] { return std::uint64_t{1}; }),      // 15
      defaulted("revoked_update_signers", &S::revoked_update_signers,                              // 16
                [] { return std::vector<std::string>{}; }));
};
