/*
 * Implements the platform secret store over a map keyed by (service, account). Each of find, set
 * and remove counts the call, then passes its per-operation Behaviour through gate. Refuse returns
 * refusal_, block parks the caller on cv_ until release() sets released_, and ok goes straight on.
 * One mutex_ guards items, behaviours, counters and the release flag, and cv_ serves both blocked
 * callers and wait_blocked. put and peek touch the map without counting or gating.
 */
#pragma once
// In-memory secret stores for tests: each operation can succeed, refuse (answer with an error)
// or block (wait until released, like a store showing an unlock prompt).
//
//   auto store = std::make_shared<tf_fakes::MemorySecretStore>();
//   store->put("svc", "acct", "secret");                 // seed without counting a call
//   store->behave(tf_fakes::Op::find, tf_fakes::Behaviour::block);
//   ... store->blocked_calls() ...; store->release();    // let blocked calls go on

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tf/platform/secret_store.hpp"

namespace tf_fakes {

enum class Op { find, set, remove };
enum class Behaviour { ok, refuse, block };

class MemorySecretStore final : public tf::platform::SecretStore {
 public:
  MemorySecretStore() = default;
  // One behaviour for all three operations, such as a store that refuses everything.
  explicit MemorySecretStore(Behaviour all) { find_ = set_ = remove_ = all; }
  // Wakes any caller still parked in gate.
  ~MemorySecretStore() override { release(); }

  void behave(Op op, Behaviour b) {
    std::lock_guard lock(mutex_);
    slot(op) = b;
    // Any non-block behaviour clears released_, so blocking is re-armed. After release(),
    // behave(find, ok) then behave(set, block) makes set wait again. behave(find, block) alone
    // right after release() does not block.
    if (b != Behaviour::block) released_ = false;
  }
  void behave_all(Behaviour b) {
    // Three separate locked calls, so another thread may see the operations change one at a time.
    behave(Op::find, b);
    behave(Op::set, b);
    behave(Op::remove, b);
  }
  void refuse_with(tf::platform::SecretError e) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(e);
  }
  // Lets every blocked and later blocking call go on (they then behave as ok).
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    // Notified after the lock is dropped; callers in gate and in wait_blocked both recheck their
    // predicates.
    cv_.notify_all();
  }
  // Waits until at least n calls are blocked.
  bool wait_blocked(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // blocked_ counts callers parked now, not ever, since gate decrements it on release.
    return cv_.wait_for(lock, limit, [&] { return blocked_ >= n; });
  }

  void put(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    items_[{std::string(service), std::string(account)}] = std::string(secret);
  }
  std::optional<std::string> peek(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  int calls(Op op) const {
    std::lock_guard lock(mutex_);
    return op == Op::find ? finds_ : op == Op::set ? sets_ : removes_;
  }
  int blocked_calls() const {
    std::lock_guard lock(mutex_);
    return blocked_;
  }

  tf::Result<std::optional<std::string>, tf::platform::SecretError> find(std::string_view service,
                                                                         std::string_view account) override {
    std::unique_lock lock(mutex_);
    // Counted before gating, so refused and blocked calls count too.
    ++finds_;
    if (auto e = gate(lock, find_)) return tf::err(std::move(*e));
    auto it = items_.find({std::string(service), std::string(account)});
    // A missing item is a success holding an empty optional, not an error.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }

  tf::Status<tf::platform::SecretError> set(std::string_view service, std::string_view account,
                                            std::string_view secret) override {
    std::unique_lock lock(mutex_);
    ++sets_;
    if (auto e = gate(lock, set_)) return tf::err(std::move(*e));
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return tf::Unit{};
  }

  tf::Result<bool, tf::platform::SecretError> remove(std::string_view service, std::string_view account) override {
    std::unique_lock lock(mutex_);
    ++removes_;
    if (auto e = gate(lock, remove_)) return tf::err(std::move(*e));
    // Removing an absent item succeeds with false.
    return items_.erase({std::string(service), std::string(account)}) > 0;
  }

 private:
  Behaviour& slot(Op op) { return op == Op::find ? find_ : op == Op::set ? set_ : remove_; }

  // Called with the lock held. cv_.wait drops mutex_ while parked, so other calls and release()
  // can proceed.
  std::optional<tf::platform::SecretError> gate(std::unique_lock<std::mutex>& lock, Behaviour b) {
    // Each refused call gets a copy of the same error until refuse_with replaces it.
    if (b == Behaviour::refuse) return refusal_;
    if (b == Behaviour::block && !released_) {
      ++blocked_;
      // Lets a wait_blocked caller recheck the count now that one more caller is parked.
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --blocked_;
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  Behaviour find_ = Behaviour::ok, set_ = Behaviour::ok, remove_ = Behaviour::ok;
  tf::platform::SecretError refusal_ = tf::platform::secret_failure("refused by the test store");
  // Starts false, so block behaves as block until release() is called.
  bool released_ = false;
  int blocked_ = 0;
  int finds_ = 0, sets_ = 0, removes_ = 0;
};

}  // namespace tf_fakes
