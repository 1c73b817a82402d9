#pragma once
// What the key store needs of the system's secret store: find and store one item by service and
// account. A find tells a definitely missing item apart from a store that could not answer.

#include <string>
#include <string_view>

#include "tf/result.hpp"

namespace nightweave_core::keystore {

struct SecretRead {
  enum class Outcome { found, absent, failed };
  Outcome outcome = Outcome::absent;
  std::string data;   // the item's secret when found
  std::string error;  // why the store could not answer when failed

  static SecretRead found(std::string d) { return {Outcome::found, std::move(d), {}}; }
  static SecretRead absent() { return {Outcome::absent, {}, {}}; }
  static SecretRead failed(std::string e) { return {Outcome::failed, {}, std::move(e)}; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretRead find(std::string_view service, std::string_view account) = 0;
  // Adds the item or replaces its secret; the error text on failure.
  virtual tf::Status<std::string> store(std::string_view service, std::string_view account,
                                        std::string_view secret) = 0;
};

}  // namespace nightweave_core::keystore
