/*
 * Builds the sign-in configuration from the environment and the app's support directory. It reads
 * the identity records with the shared JSON record reader, refusing a top-level array before the
 * reader sees the text.
 */
#include "auth/identity.hpp"

#include "core/config.hpp"

namespace tallowfinch::auth {
namespace {

// The identity service's records are JSON objects: the array form that the record reader also
// takes is refused here.
template <class R>
tf::json::ReadResult<R> read_object_record(std::string_view text) {
  // Skips leading spaces, tabs, carriage returns and line feeds. Text that is empty or only white
  // space goes on to the reader, which decides its error. Example: "  [1]" is refused here with a
  // message built from the record's expected form.
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && text[start] == '[') {
    return tf::err(tf::json::ReadError{"invalid type: sequence, expected " + tf::json::struct_expected<R>()});
  }
  return tf::json::read_record_from_text<R>(text);
}

}  // namespace

IdentityConfig identity_config(const core::EnvLookup& env, const std::filesystem::path& support_dir) {
  IdentityConfig c;
  // value_or applies only when the variable is absent, so a variable set to an empty string gives
  // an empty domain.
  c.domain = env("TF_AUTH0_DOMAIN").value_or(std::string(kDefaultAuthDomain));
  c.client_id = env("TF_AUTH0_CLIENT_ID").value_or(std::string(kDefaultClientId));
  // One read of config.json for both.
  c.control_plane_url = core::resolve_vane_url(env, support_dir);
  // Without TF_IDENTITY_URL, the identity service is reached at the control plane's URL.
  c.identity_url = env("TF_IDENTITY_URL").value_or(c.control_plane_url);
  c.scope = std::string(kScope);
  return c;
}

// Uses the process environment and the application support directory.
IdentityConfig identity_config() { return identity_config(core::process_env(), core::app_support_dir()); }

// Copies only the two identifiers; the tokens are left out.
TarnidSessionView public_view(const TarnidSession& s) { return {s.user_id, s.org_id}; }

std::string serialize_tarnid_session(const TarnidSession& s) { return tf::json::to_json_text(s); }

tf::json::ReadResult<TarnidSession> read_tarnid_session(std::string_view text) {
  return read_object_record<TarnidSession>(text);
}

tf::json::ReadResult<TokenResponse> read_token_response(std::string_view text) {
  return read_object_record<TokenResponse>(text);
}

tf::json::ReadResult<RefreshedTokens> read_refreshed_tokens(std::string_view text) {
  return read_object_record<RefreshedTokens>(text);
}

}  // namespace tallowfinch::auth
