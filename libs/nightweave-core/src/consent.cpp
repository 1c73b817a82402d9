/*
 * Decides whether a donor's recorded consent still allows jobs from strangers, and records its
 * revocation.
 */
#include "nightweave_core/consent.hpp"

namespace nightweave_core::consent {

namespace {
constexpr std::string_view kCurrentVersion = "2026.06.1";
}

void DonorConsent::revoke(std::string t) { revoked_at = std::move(t); }

std::string default_consent_version() { return std::string(kCurrentVersion); }

bool may_accept_stranger_jobs(const DonorConsent& consent) {
  // A grant recorded under any other version stops counting once the current version constant
  // changes.
  return consent.granted_at.has_value() && !consent.revoked_at.has_value() && consent.version == kCurrentVersion;
}

}  // namespace nightweave_core::consent
