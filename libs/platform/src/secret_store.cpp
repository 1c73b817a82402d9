/*
 * Builds the two platform error values with their message prefixes. It also wraps a store lookup
 * so that a found secret that is not valid UTF-8 becomes a bad_encoding error.
 */
#include "tf/platform/secret_store.hpp"

#include <fmt/format.h>

#include "tf/encoding.hpp"

namespace tf::platform {

SecretError secret_failure(std::string_view system_message) {
  return {SecretErrorKind::platform_failure, fmt::format("Platform secure storage failure: {}", system_message)};
}

SecretError secret_no_access(std::string_view system_message) {
  return {SecretErrorKind::no_access, fmt::format("Couldn't access platform secure storage: {}", system_message)};
}

Result<std::optional<std::string>, SecretError> find_text(SecretStore& store, std::string_view service,
                                                          std::string_view account) {
  auto found = store.find(service, account);
  // A failed lookup passes through unchanged, and an absent secret skips the encoding check.
  if (!found) return found;
  if (found.value() && !tf::is_valid_utf8(*found.value())) {
    return err(SecretError{SecretErrorKind::bad_encoding, "Data is not UTF-8 encoded"});
  }
  return found;
}

}  // namespace tf::platform
