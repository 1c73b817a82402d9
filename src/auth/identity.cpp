#include "auth/identity.hpp"

#include <set>
#include <vector>

#include "core/config.hpp"

namespace tallowfinch::auth {
namespace {

// Parses a whole JSON text, refusing a key that appears twice in any object.
tf::json::ReadResult<tf::json::Value> parse_without_duplicates(std::string_view text) {
  if (!tf::json::nesting_within(text)) return tf::err(tf::json::ReadError{std::string(tf::json::nesting_error_text)});
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, tf::json::Value::parse_event_t event, tf::json::Value& parsed) {
    using E = tf::json::Value::parse_event_t;
    if (event == E::object_start) {
      open_objects.emplace_back();
    } else if (event == E::key && !open_objects.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
    } else if (event == E::object_end && !open_objects.empty()) {
      open_objects.pop_back();
    }
    return true;
  };
  tf::json::Value v = tf::json::Value::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (v.is_discarded()) return tf::err(tf::json::ReadError{"invalid JSON text"});
  if (duplicate) return tf::err(tf::json::duplicate_field(*duplicate));
  return v;
}

template <class R>
tf::json::ReadResult<R> read_strict(std::string_view text) {
  auto v = parse_without_duplicates(text);
  if (!v) return tf::err(std::move(v).error());
  if (!v->is_object()) return tf::err(tf::json::invalid_type(*v, tf::json::struct_expected<R>()));
  return tf::json::read_record<R>(*v);
}

}  // namespace

IdentityConfig identity_config(const core::EnvLookup& env, const std::filesystem::path& support_dir) {
  IdentityConfig c;
  c.domain = env("TF_AUTH0_DOMAIN").value_or(std::string(kDefaultAuthDomain));
  c.client_id = env("TF_AUTH0_CLIENT_ID").value_or(std::string(kDefaultClientId));
  if (auto url = env("TF_IDENTITY_URL")) {
    c.identity_url = *url;
  } else {
    c.identity_url = core::resolve_vane_url(env, support_dir);
  }
  c.control_plane_url = core::resolve_vane_url(env, support_dir);
  c.scope = std::string(kScope);
  return c;
}

IdentityConfig identity_config() { return identity_config(core::process_env(), core::app_support_dir()); }

TarnidSessionView public_view(const TarnidSession& s) { return {s.user_id, s.org_id}; }

std::string serialize_tarnid_session(const TarnidSession& s) { return tf::json::to_json_text(s); }

tf::json::ReadResult<TarnidSession> read_tarnid_session(std::string_view text) {
  return read_strict<TarnidSession>(text);
}

tf::json::ReadResult<TokenResponse> read_token_response(std::string_view text) {
  return read_strict<TokenResponse>(text);
}

tf::json::ReadResult<RefreshedTokens> read_refreshed_tokens(std::string_view text) {
  return read_strict<RefreshedTokens>(text);
}

}  // namespace tallowfinch::auth
