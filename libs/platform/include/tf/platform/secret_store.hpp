#pragma once
// The system's secret store: one secret per (service, account), found, set and deleted by those
// two names. On Linux the Secret Service (tf/platform/secret_service.hpp, in the desktop library);
// tests use the in-memory stores of tests/fakes.
//
// Every call may block for as long as the store does not answer (an unlock prompt, a locked
// collection); a caller that must answer anyway reads it within a time budget on another thread.

#include <optional>
#include <string>
#include <string_view>

#include "tf/result.hpp"

namespace tf::platform {

enum class SecretErrorKind {
  platform_failure,  // the store answered with an error
  no_access,         // the store cannot be reached or is locked
  bad_encoding,      // the secret is not UTF-8 text (only from find_text)
};

struct SecretError {
  SecretErrorKind kind;
  // The display text: "Platform secure storage failure: {}", "Couldn't access platform secure
  // storage: {}" or "Data is not UTF-8 encoded".
  std::string message;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret's bytes, or nothing when no item matches.
  virtual Result<std::optional<std::string>, SecretError> find(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual Status<SecretError> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // True when an item was deleted, false when none matched.
  virtual Result<bool, SecretError> remove(std::string_view service, std::string_view account) = 0;
};

SecretError secret_failure(std::string_view system_message);    // "Platform secure storage failure: {}"
SecretError secret_no_access(std::string_view system_message);  // "Couldn't access platform secure storage: {}"

// find() that also requires the secret to be UTF-8 text ("Data is not UTF-8 encoded").
Result<std::optional<std::string>, SecretError> find_text(SecretStore& store, std::string_view service,
                                                          std::string_view account);

}  // namespace tf::platform
