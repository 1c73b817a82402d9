// The sign-in configuration and the strict readers and writer of the session records.

#include <gtest/gtest.h>

#include <map>

#include "auth/identity.hpp"

namespace {

using namespace tallowfinch::auth;

// Checks how the sign-in configuration is read from a variable lookup, and how session and token
// records are written and strictly read back. env_of turns a map into the lookup that
// identity_config takes. It answers nullopt for any name not in the map, so a test can tell an
// unset variable from one set to the empty string. kNoSupportDir is passed as the support
// directory and names a path that does not exist. The session tests pin the exact serialized text
// and the inputs the readers refuse, and the token tests pin which keys are optional.
tallowfinch::core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the capture, so the returned lookup owns its own copy and stays valid
  // after the caller's argument is gone.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default comparator is not transparent, so find needs a real std::string key built
    // from the string_view.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const std::filesystem::path kNoSupportDir = "/nonexistent/tallowFinch";

TEST(IdentityConfig, DefaultsAndVariablesTakenExactly) {
  auto defaults = identity_config(env_of({}), kNoSupportDir);
  EXPECT_EQ(defaults.domain, kDefaultAuthDomain);
  EXPECT_EQ(defaults.client_id, "Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u");
  EXPECT_EQ(defaults.scope, "openid profile email offline_access");
  // With no variables set, identity_url falls back to the control-plane URL.
  EXPECT_FALSE(defaults.identity_url.empty());
  EXPECT_EQ(defaults.identity_url, defaults.control_plane_url);

  // Each value is taken exactly as set: an empty domain does not fall back to the default, the
  // spaces around the client id are kept, and the trailing slash on the identity URL stays.
  auto set = identity_config(env_of({{"TF_AUTH0_DOMAIN", ""},
                                     {"TF_AUTH0_CLIENT_ID", " client "},
                                     {"TF_IDENTITY_URL", "http://127.0.0.1:9/id/"},
                                     {"TF_VANE_URL", "https://vane.test"}}),
                             kNoSupportDir);
  EXPECT_EQ(set.domain, "");  // empty stays empty
  EXPECT_EQ(set.client_id, " client ");
  EXPECT_EQ(set.identity_url, "http://127.0.0.1:9/id/");
  EXPECT_EQ(set.control_plane_url, "https://vane.test");

  // With only TF_VANE_URL set, identity_url copies it byte for byte, trailing slash included.
  auto fallback = identity_config(env_of({{"TF_VANE_URL", "https://vane.test/"}}), kNoSupportDir);
  EXPECT_EQ(fallback.identity_url, "https://vane.test/");
}

TEST(TarnidSession, WritesCompactTextInDeclarationOrderAndReadsItBack) {
  // The fields carry a quote, a slash, a newline and UTF-8 bytes; the expected text shows that
  // only the quote and the newline are escaped, while the slash and the UTF-8 bytes are written
  // raw.
  TarnidSession s{"u \"1\"", "o/1", "acc\n", "ref\xc3\xa9"};
  const std::string text = serialize_tarnid_session(s);
  EXPECT_EQ(text,
            "{\"user_id\":\"u \\\"1\\\"\",\"org_id\":\"o/1\",\"access_token\":\"acc\\n\","
            "\"refresh_token\":\"ref\xc3\xa9\"}");
  auto back = read_tarnid_session(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), s);
}

TEST(TarnidSession, StrictReader) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"})", true},
      {R"( {"refresh_token":"r","access_token":"a","org_id":"o","user_id":"u","extra":[1,{"x":null}]} )", true},
      {R"({"user_id":"u","org_id":"o","access_token":"a"})", false},                                    // missing key
      {R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":null})", false},               // null
      {R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":5})", false},                  // number
      {R"({"user_id":"u","user_id":"v","org_id":"o","access_token":"a","refresh_token":"r"})", false},  // twice
      {R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"} x)", false},              // trailing text
      {R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"}{})", false},
      {R"(["u","o","a","r"])", false},  // not an object
      {"not json", false},
      {"", false},
  };
  // The second case passes even though its keys are reordered and it has an unknown key with a
  // nested value. The refused cases cover a missing key, null, a number, a duplicated key, text
  // after the object, a second object, an array, and empty input.
  for (const auto& c : cases) EXPECT_EQ(read_tarnid_session(c.text).ok(), c.ok) << c.text;
  // Nested beyond the one limit on outside JSON: refused, even under an ignored key.
  const std::string deep = R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r","extra":)" +
                           std::string(200, '[') + std::string(200, ']') + "}";
  auto refused = read_tarnid_session(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
  auto extra = read_tarnid_session(cases[1].text);
  ASSERT_TRUE(extra.ok());
  // Writing the record back drops the unknown key and restores declaration order.
  EXPECT_EQ(serialize_tarnid_session(extra.value()),
            R"({"user_id":"u","org_id":"o","access_token":"a","refresh_token":"r"})");
}

TEST(TokenRecords, OptionalKeysAndStrictness) {
  // Only id_token is required here; an absent access_token reads as an empty optional.
  auto only_id = read_token_response(R"({"id_token":"i"})");
  ASSERT_TRUE(only_id.ok());
  EXPECT_EQ(only_id->id_token, "i");
  EXPECT_FALSE(only_id->access_token.has_value());
  // A null access_token is accepted, and expires_in is read as an unsigned 64-bit value.
  auto full = read_token_response(R"({"id_token":"i","access_token":null,"refresh_token":"r","expires_in":86400})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->expires_in, std::optional<std::uint64_t>(86400));
  // A missing id_token, a negative expires_in (not unsigned) and a duplicated key each fail the
  // read.
  EXPECT_FALSE(read_token_response(R"({"access_token":"a"})").ok());
  EXPECT_FALSE(read_token_response(R"({"id_token":"i","expires_in":-1})").ok());
  EXPECT_FALSE(read_token_response(R"({"id_token":"i","id_token":"j"})").ok());

  // For a refresh, access_token is required and refresh_token is present only when the server
  // rotated it.
  auto refreshed = read_refreshed_tokens(R"({"access_token":"a"})");
  ASSERT_TRUE(refreshed.ok());
  EXPECT_FALSE(refreshed->refresh_token.has_value());
  auto rotated = read_refreshed_tokens(R"({"access_token":"a","refresh_token":"r2"})");
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(rotated->refresh_token, std::optional<std::string>("r2"));
  EXPECT_FALSE(read_refreshed_tokens(R"({"refresh_token":"r"})").ok());
  // A number where access_token's string belongs is refused, just as a missing access_token is.
  EXPECT_FALSE(read_refreshed_tokens(R"({"access_token":1})").ok());
}

}  // namespace
