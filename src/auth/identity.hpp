#pragma once
// Where sign-in goes (IdentityConfig) and the signed-in session (TarnidSession) with its JSON
// forms and the other records read from the identity provider and the identity service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_support_dir.hpp"
#include "tf/json.hpp"
#include "tf/record.hpp"

namespace tallowfinch::auth {

inline constexpr std::string_view kDefaultAuthDomain = "login.olvendra.com";
inline constexpr std::string_view kDefaultClientId = "Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u";
inline constexpr std::string_view kScope = "openid profile email offline_access";

struct IdentityConfig {
  std::string domain;  // identity provider host, used as "https://" + domain
  std::string client_id;
  std::string identity_url;       // identity service base URL; paths are appended as they stand
  std::string control_plane_url;  // read only by the join flow
  std::string scope;
};

// Built afresh at each use: `TF_AUTH0_DOMAIN`, `TF_AUTH0_CLIENT_ID`, `TF_IDENTITY_URL` taken
// exactly as set (an empty value stays empty); unset or non-UTF-8 counts as absent.
IdentityConfig identity_config(const core::EnvLookup& env, const std::filesystem::path& support_dir);
IdentityConfig identity_config();

struct TarnidSession {
  std::string user_id;
  std::string org_id;
  std::string access_token;
  std::string refresh_token;
  bool operator==(const TarnidSession&) const = default;
};

// What a page is shown of a session: whether one exists and whose it is, never its tokens.
struct TarnidSessionView {
  std::string user_id;
  std::string org_id;
};
TarnidSessionView public_view(const TarnidSession& s);

// The token endpoint's reply; only id_token is used.
struct TokenResponse {
  std::string id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};

// The identity service's reply to a refresh.
struct RefreshedTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// Compact JSON text, keys in declaration order.
std::string serialize_tarnid_session(const TarnidSession& s);

// Strict readers of a whole JSON text: an object (not an array) with every required key, values
// of the right type, no key given twice, nothing but white space after it. Keys the record does
// not declare are ignored. The error is never shown to a user.
tf::json::ReadResult<TarnidSession> read_tarnid_session(std::string_view text);
tf::json::ReadResult<TokenResponse> read_token_response(std::string_view text);
tf::json::ReadResult<RefreshedTokens> read_refreshed_tokens(std::string_view text);

}  // namespace tallowfinch::auth

template <>
struct tf::json::RecordTraits<tallowfinch::auth::TarnidSession> {
  using S = tallowfinch::auth::TarnidSession;
  static constexpr std::string_view name = "TarnidSession";
  static constexpr auto fields =
      std::make_tuple(required("user_id", &S::user_id), required("org_id", &S::org_id),
                      required("access_token", &S::access_token), required("refresh_token", &S::refresh_token));
};

template <>
struct tf::json::RecordTraits<tallowfinch::auth::TarnidSessionView> {
  using S = tallowfinch::auth::TarnidSessionView;
  static constexpr std::string_view name = "TarnidSessionView";
  static constexpr auto fields = std::make_tuple(required("user_id", &S::user_id), required("org_id", &S::org_id));
};

template <>
struct tf::json::RecordTraits<tallowfinch::auth::TokenResponse> {
  using S = tallowfinch::auth::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields =
      std::make_tuple(required("id_token", &S::id_token), optional("access_token", &S::access_token),
                      optional("refresh_token", &S::refresh_token), optional("expires_in", &S::expires_in));
};

template <>
struct tf::json::RecordTraits<tallowfinch::auth::RefreshedTokens> {
  using S = tallowfinch::auth::RefreshedTokens;
  static constexpr std::string_view name = "RefreshedTokens";
  static constexpr auto fields =
      std::make_tuple(required("access_token", &S::access_token), optional("refresh_token", &S::refresh_token));
};
