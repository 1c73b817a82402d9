// The consent rule and revocation as the status view and revoke command rely on them.
#include <gtest/gtest.h>

#include "nightweave_core/consent.hpp"
#include "tf/json.hpp"
#include "tf/record.hpp"

namespace nightweave_core::consent {
namespace {

// Consent holds only with a grant time, no revoke time, and a version equal to
// default_consent_version() as whole text. A later, longer or space-padded version refuses it.
TEST(Consent, RuleTable) {
  struct Case {
    std::optional<std::string> granted;
    std::optional<std::string> revoked;
    std::string version;
    bool active;
  } cases[] = {
      {std::nullopt, std::nullopt, "", false},  // fresh record
      {"2026-06-01T08:30:05.123Z", std::nullopt, "2026.06.1", true},
      {"", std::nullopt, "2026.06.1", true},  // an empty grant time still counts
      {"2026-06-01T08:30:05.123Z", std::nullopt, "2026.06.2", false},
      {"2026-06-01T08:30:05.123Z", std::nullopt, "2026.06.10", false},
      {"2026-06-01T08:30:05.123Z", std::nullopt, "2026.06.1 ", false},
      {"2026-06-01T08:30:05.123Z", "2026-06-02T08:30:05.123Z", "2026.06.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_accept_stranger_jobs(DonorConsent{c.granted, c.revoked, c.version}), c.active) << c.version;
  }
  EXPECT_EQ(default_consent_version(), "2026.06.1");
}

// A record read with only a grant time takes the current version, so that grant alone is active.
TEST(Consent, ReadWithOnlyAGrantTimeTakesTheCurrentVersion) {
  auto c = tf::json::read_record<DonorConsent>(*tf::json::parse(R"({"granted_at":"t"})"));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(may_accept_stranger_jobs(*c));
}

// A second, later revoke replaces the revoke time and leaves the grant time and version untouched.
TEST(Consent, RevokeKeepsTheLaterTimeOnly) {
  DonorConsent c{"g", std::nullopt, "2026.06.1"};
  c.revoke("2026-06-01T00:00:00.000Z");
  EXPECT_FALSE(may_accept_stranger_jobs(c));
  c.revoke("2026-06-02T00:00:00.000Z");
  EXPECT_EQ(c.revoked_at, "2026-06-02T00:00:00.000Z");
  EXPECT_EQ(c.granted_at, "g");
  EXPECT_EQ(c.version, "2026.06.1");
}

}  // namespace
}  // namespace nightweave_core::consent
