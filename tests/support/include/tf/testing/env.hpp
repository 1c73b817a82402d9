#pragma once
// Environment variables changed for one test and put back as they were at the end.
//
//   tf::testing::ScopedEnv env;
//   env.set("HOME", dir.path().string());
//   env.set("XDG_RUNTIME_DIR", std::nullopt);   // unset for the test

#include <map>
#include <optional>
#include <string>

namespace tf::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Restores every variable set through this object to its value before the first set (or unsets it).
  ~ScopedEnv();

  // Sets the variable, or unsets it with nullopt.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tf::testing
