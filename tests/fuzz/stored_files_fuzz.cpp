// Files the stack and the node keep beside the application, as read back from disk: the member
// lock file, the single-instance lock's pid, and the stored node keys. None crashes; an accepted
// lock file reads back the same from its own text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nightweave_core/keystore/stored_keys.hpp"
#include "tarn_runtime_manager/lockfile.hpp"
#include "tarn_runtime_manager/singleton_lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto lock = tarn_runtime_manager::RuntimeLockfile::from_json(text)) {
    auto again = tarn_runtime_manager::RuntimeLockfile::from_json(lock->to_json());
    if (!again || !(*again == *lock)) std::abort();
  }
  (void)tarn_runtime_manager::parse_lock_pid(text);
  (void)nightweave_core::keystore::read_stored_keys_json(text);
  return 0;
}
