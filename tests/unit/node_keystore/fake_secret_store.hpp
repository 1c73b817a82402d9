/*
 * A SecretStore double that keeps secrets in a map keyed by the service and account pair and
 * counts each find and store call, failed ones included. A non-empty read_failure or write_failure
 * makes every later call of that kind fail with that text without touching the map. put and item
 * seed and inspect the map directly, bypassing both the counters and the failure settings. A mutex
 * guards the map in every method, while the failure texts and counters are plain public fields
 * tests set and read directly.
 */
#pragma once
// An in-memory secret store whose reads and writes can be told to fail.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "nightweave_core/keystore/secret_store.hpp"

namespace nightweave_core::keystore::testing {

class FakeSecretStore : public SecretStore {
 public:
  std::string read_failure;   // non-empty: every find fails with this text
  std::string write_failure;  // non-empty: every store fails with this text
  int finds = 0;
  int stores = 0;

  SecretRead find(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    ++finds;
    if (!read_failure.empty()) return SecretRead::failed(read_failure);
    auto it = items_.find({std::string(service), std::string(account)});
    // A pair that was never stored reports absent, which callers can tell apart from a failed
    // read.
    if (it == items_.end()) return SecretRead::absent();
    return SecretRead::found(it->second);
  }
  tf::Status<std::string> store(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    ++stores;
    if (!write_failure.empty()) return tf::err(write_failure);
    // Storing the same pair again overwrites the earlier secret.
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return tf::Unit{};
  }

  // Returns the fake to its fresh state between tests: no items, no failures and both counters at
  // zero.
  void reset() {
    std::lock_guard lock(mutex_);
    items_.clear();
    read_failure.clear();
    write_failure.clear();
    finds = stores = 0;
  }

  // Seeds a secret without counting a store and without checking write_failure, so setup does not
  // disturb call counts.
  void put(std::string service, std::string account, std::string secret) {
    std::lock_guard lock(mutex_);
    items_[{std::move(service), std::move(account)}] = std::move(secret);
  }
  // Reads a secret for assertions without counting a find or honouring read_failure.
  std::optional<std::string> item(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace nightweave_core::keystore::testing
