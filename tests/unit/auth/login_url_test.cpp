// PKCE, the authorize URL and the reading of the browser's callback line.

#include <gtest/gtest.h>

#include "auth/callback_listener.hpp"
#include "auth/login_url.hpp"

namespace {

using namespace tallowfinch::auth;

// Pins the login pieces byte for byte. These are the PKCE pair derived from fixed verifier octets,
// the authorize URL built from an IdentityConfig with the loopback redirect and the optional
// connection and login hint, and the parsing of the first line of the browser's request to the
// callback. The state comparison and the exact reply page are pinned as well. Each table test
// loops over its cases and streams the failing input after any mismatch.
TEST(Pkce, Rfc7636Vector) {
  const std::array<std::uint8_t, 32> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                               125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                               191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const PkcePair p = pkce_challenge(octets);
  EXPECT_EQ(p.code_verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(p.code_challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthorizeUrl, ExactTextForEachConnection) {
  IdentityConfig c{"tenant.example", "Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u", "https://id.example", "https://id.example",
                   "openid profile email offline_access"};
  const std::string state = "s-_9";
  // Every query value is percent-encoded: spaces become %20 rather than plus, and the colon and
  // slashes of the redirect are encoded, while the hyphen and underscore in the state stay as they
  // are.
  const std::string base =
      "https://tenant.example/authorize?response_type=code&client_id=Kq7TmW2xLp4NvB8zRc3JhF6dYs1GaE5u"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8902%2Fcallback&scope=openid%20profile%20email%20offline_access"
      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&state=s-_9";
  struct Case {
    std::optional<std::string> connection, hint;
    std::string tail;
  };
  // The connection is added only when non-empty, and the hint likewise, so an empty string acts
  // like an absent one. In the hint, plus, at-sign and space are encoded, tilde is kept, and each
  // UTF-8 byte becomes uppercase hex.
  const Case cases[] = {
      {"apple", std::nullopt, "&connection=apple"},
      {"google-oauth2", "", "&connection=google-oauth2"},
      {"email", "first.last+tag@ex ample.com", "&connection=email&login_hint=first.last%2Btag%40ex%20ample.com"},
      {"", "a@b.c", "&login_hint=a%40b.c"},
      {std::nullopt, std::nullopt, ""},
      {"email", "j\xc3\xb6rg~@x.y", "&connection=email&login_hint=j%C3%B6rg~%40x.y"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(authorize_url(c, redirect_uri_for(8902), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", state,
                            k.connection, k.hint),
              base + k.tail);
  }
  EXPECT_EQ(redirect_uri_for(8903), "http://127.0.0.1:8903/callback");
  // An empty domain is not refused; it yields an empty host after the scheme.
  c.domain = "";
  EXPECT_TRUE(authorize_url(c, "r", "c", "s", {}, {}).starts_with("https:///authorize?response_type=code&"));
}

TEST(CallbackQuery, ParsesTheRequestLine) {
  struct Case {
    const char* line;
    std::optional<CallbackQuery> want;
  };
  // The parameters may come in any order, and %2B decodes to plus while a literal plus stays plus.
  // A repeated key keeps its last value, empty values are allowed, malformed escapes stay literal,
  // and lowercase hex decodes. The path is not checked, and a tab or a non-breaking space also
  // separate the parts. A line with no state, or with a value decoding to the lone byte FF (even
  // under an unknown key), gives nullopt.
  const Case cases[] = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1", CallbackQuery{"abc", "xyz"}},
      {"GET /callback?state=xyz&code=a%2Bb HTTP/1.1", CallbackQuery{"a+b", "xyz"}},
      {"GET /callback?code=a+b&state=s HTTP/1.1", CallbackQuery{"a+b", "s"}},
      {"GET /callback?code=1&code=2&state=s HTTP/1.1", CallbackQuery{"2", "s"}},
      {"GET /callback?code=&state= HTTP/1.1", CallbackQuery{"", ""}},
      {"GET /callback?code=%e2%82%ac&state=%zz%4 HTTP/1.1", CallbackQuery{"\xe2\x82\xac", "%zz%4"}},
      {"GET\t/anything?x&code=c&state=s&y=1\xc2\xa0HTTP/1.1", CallbackQuery{"c", "s"}},
      {"GET /favicon.ico HTTP/1.1", std::nullopt},
      {"GET /callback?code=c HTTP/1.1", std::nullopt},
      {"GET /callback?code=c&state=s&junk=%FF HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback_query(c.line), c.want) << c.line;
}

TEST(CallbackQuery, FirstLineOfTheRequest) {
  // The line ends at CRLF or a bare LF, or runs to the end if neither appears.
  EXPECT_EQ(first_request_line("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /a HTTP/1.1");
  EXPECT_EQ(first_request_line("GET /a HTTP/1.1\nHost: x"), "GET /a HTTP/1.1");
  EXPECT_EQ(first_request_line("GET /a"), "GET /a");
  EXPECT_EQ(first_request_line(""), "");
  // An invalid byte comes back as the UTF-8 replacement character.
  EXPECT_EQ(first_request_line("GET /\xff HTTP/1.1\r\n"), "GET /\xef\xbf\xbd HTTP/1.1");
}

TEST(CallbackQuery, StateComparison) {
  // Only an identical string of the same length matches; a prefix or an empty string does not.
  EXPECT_TRUE(state_matches("abc", "abc"));
  EXPECT_FALSE(state_matches("abc", "abd"));
  EXPECT_FALSE(state_matches("abc", "abcd"));
  EXPECT_FALSE(state_matches("abc", ""));
}

TEST(CallbackPages, ExactBytes) {
  // The page sizes are pinned because the reply's Content-Length must equal the page's byte count,
  // 172 for the success page.
  EXPECT_EQ(kSuccessPage.size(), 172u);
  EXPECT_EQ(kFailurePage.size(), 163u);
  EXPECT_EQ(callback_reply(kSuccessPage),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 172\r\n"
            "Connection: close\r\n\r\n" +
                std::string(kSuccessPage));
}

}  // namespace
