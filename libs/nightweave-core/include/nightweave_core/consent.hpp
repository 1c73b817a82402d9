#pragma once
// The user's consent to let the node run other people's jobs.
//
// JSON: "granted_at" and "revoked_at" only when present, then "version". A missing "version"
// reads as the current consent version; a missing time stays absent. Note that the empty
// consent (version "") is not what an object without "version" reads as.

#include <optional>
#include <string>

#include "tf/record.hpp"

namespace nightweave_core::consent {

struct DonorConsent {
  std::optional<std::string> granted_at;
  std::optional<std::string> revoked_at;
  std::string version;

  // Stores t as the revocation time, replacing an earlier one; granted_at and version stay.
  void revoke(std::string t);

  bool operator==(const DonorConsent&) const = default;
};

// The consent version current in this program: "2026.06.1".
std::string default_consent_version();

// True exactly when granted_at is present (any text), revoked_at is absent and version is
// byte for byte the current consent version.
bool may_accept_stranger_jobs(const DonorConsent& consent);

}  // namespace nightweave_core::consent

template <>
struct tf::json::RecordTraits<nightweave_core::consent::DonorConsent> {
  using C = nightweave_core::consent::DonorConsent;
  static constexpr std::string_view name = "DonorConsent";
  static std::optional<std::string> no_time() { return std::nullopt; }
  static std::string current_version() { return nightweave_core::consent::default_consent_version(); }
  static constexpr auto fields = std::make_tuple(defaulted("granted_at", &C::granted_at, &no_time, Absent::omit),
                                                 defaulted("revoked_at", &C::revoked_at, &no_time, Absent::omit),
                                                 defaulted("version", &C::version, &current_version));
};
