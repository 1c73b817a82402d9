/*
 * Checks the URL helpers: parse_url lowercases scheme and host, keeps user information as written,
 * drops a port equal to the scheme's default while recording that one was written, and refuses
 * anything but an absolute URL. split_authority cuts an authority into user information, host and
 * raw port text without judging the port. authority_text lifts the authority out of a URL or a
 * bare authority.
 */
#include "tf/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tf {
namespace {

TEST(Url, ReadsEveryPart) {
  // The leading zero in 08899 still reads as port 8899.
  auto u = parse_url("HTTP://User@127.0.0.1:08899/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->userinfo, "User");
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, 8899u);
  EXPECT_TRUE(u->explicit_port);
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");
}

// explicit_port tells whether digits followed the colon, even when the port equals the scheme's
// default and comes back as none.
TEST(Url, PortsAndHosts) {
  struct Case {
    const char* text;
    const char* host;
    std::optional<unsigned> port;
    bool explicit_port;
  } cases[] = {
      {"http://127.0.0.1:80/", "127.0.0.1", std::nullopt, true},  // the scheme's default is no port
      {"https://h:443", "h", std::nullopt, true},
      {"https://h:80", "h", 80u, true},
      {"http://h:/", "h", std::nullopt, false},  // an empty port is no port
      {"http://EXAMPLE.org", "example.org", std::nullopt, false},
      {"http://[::1]:8901/", "[::1]", 8901u, true},
      {"http://[::1]/", "[::1]", std::nullopt, false},
      {"http://a:b@c:81/", "c", 81u, true},  // user information ends at the last '@'
      {"http://a@b@c/", "c", std::nullopt, false},
      {"custom://", "", std::nullopt, false},  // only the web schemes need a host
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->explicit_port, c.explicit_port) << c.text;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* bad : {"127.0.0.1:8899", "http:/x", "http://", "http://h:65536/", "http://h:8a/", "http://h:+81/",
                          "http://a b/", "http://h/\n", "1http://h/", "http://[::1/", "http://[::1]x/", ""}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

// The port stays raw text: "+81" passes here though parse_url refuses it, and a bare colon gives
// an empty text rather than none.
TEST(Url, SplitsAnAuthorityAsWritten) {
  struct Case {
    std::string_view text;
    std::string_view userinfo;
    std::string_view host;
    std::optional<std::string_view> port;
  } cases[] = {
      {"h", "", "h", std::nullopt},
      {"h:", "", "h", ""},
      {"h:+81", "", "h", "+81"},
      {"u:p@h:1", "u:p", "h", "1"},
      {"[fe80::1]:9", "", "[fe80::1]", "9"},
      {"[fe80::1]", "", "[fe80::1]", std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = split_authority(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->userinfo, c.userinfo) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
  EXPECT_FALSE(split_authority("[::1"));
  EXPECT_FALSE(split_authority("[::1]9"));
}

TEST(Url, AuthorityText) {
  EXPECT_EQ(authority_text("http://u@h:1/p?q#f"), "u@h:1");
  EXPECT_EQ(authority_text("h:1?q"), "h:1");
  EXPECT_EQ(authority_text("http:///x"), "");
}

}  // namespace
}  // namespace tf
