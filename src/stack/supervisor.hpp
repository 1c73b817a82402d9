#pragma once
// The supervised stack: its members, one slot per member for the running runtime, and the
// stopping flag, all under one mutex. Shared by the start-up sequence, the power supervisor and
// the exit path.
//
// Exit, in order (the windowed exit handler puts the node-worker stop between 1 and 2):
//   1. mark_stack_stopping(s)          the power supervisor restarts nothing from now on
//   2. shutdown_stack(s, executor)     every running member stopped in parallel, slots emptied
//   3. release_singleton_lock(path)

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/executor.hpp"
#include "stack/members.hpp"
#include "tarn_runtime_manager/runtime_manager.hpp"

namespace tallowfinch::stack {

using HandleSlot = std::optional<tarn_runtime_manager::RuntimeHandle>;

// The mutex is held only for short steps (looking at a slot, letting go of an ended runtime,
// spawning a member and putting its handle into its slot, the parallel stop at exit), never across
// a readiness wait: a start or restart waits for the port with the lock released, so that the exit
// can mark the stack stopping and stop every member, the one being waited for included, at once.
struct StackSupervisor {
  std::mutex mutex;
  std::vector<StackMember> members;  // start order; fixed after the start
  std::vector<HandleSlot> handles;   // one slot per member, same index
  // Set under the mutex; a readiness wait, which runs without it, reads it to give up at once.
  std::atomic<bool> stopping = false;
  bool poisoned = false;                // a sweep failed; later sweeps are skipped
  std::string bind_host = "127.0.0.1";  // `scheduler_bind_host` at the start, for readiness waits
  // Whether a started member's port answers; empty: a connect to bind_host, then to 127.0.0.1.
  // Set before the start; tests hold a readiness wait here.
  std::function<bool(const StackMember&)> port_answers;
};

// The fixed loopback ports checked for foreign holders, with the member folder whose lock file
// proves that the holder is ours.
struct FixedPort {
  std::uint16_t port;
  const char* member_folder;
};
inline constexpr FixedPort kFixedPorts[] = {{8901, "engine"}, {9000, "scheduler"}, {9100, "node-run"}};

// True when something answers on 127.0.0.1:port and it is not the runtime recorded in
// run/<member_folder>/runtime.lock (no record, another port, or a dead pid).
bool is_foreign_squatter(const std::filesystem::path& support_dir, std::uint16_t port,
                         const std::string& member_folder);

// Unless the stack is stopping, starts member i and puts its handle into slot i under the mutex,
// then, with the mutex released, waits for its port (up to ready_wait_secs × 4 + 1 connect
// attempts 250 ms apart, cut short by a stop request or by the stack's stopping) and logs. The
// caller does not hold the mutex.
void start_stack_member(StackSupervisor& s, std::size_t index);

// The power supervisor's sweep: unless stopping or a stop was requested, restarts every member
// whose slot is empty or whose runtime has ended, one after another, each as start_stack_member
// does (the mutex taken for each look at a slot and each spawn, released for the readiness wait).
void sweep_stack(StackSupervisor& s);

struct StackStart {
  std::shared_ptr<StackSupervisor> supervisor;  // never null; empty when refused or reused
  std::vector<std::uint16_t> collisions;        // foreign ports, in the order 8901, 9000, 9100
};

// The stack start of a launch: squatter check ("port_collision.json"), reuse of a cockpit that
// already answers, or the start of every member with "composition_state.json".
StackStart start_stack(const MemberContext& context);

// Sets the stopping flag under the mutex, which no wait holds: returns at once, even while a
// restart waits for its member's port (that wait then gives up).
void mark_stack_stopping(StackSupervisor& s);

// Stops every runtime in `slots` at once, one thread each started through the executor, and
// returns when all have stopped. A member whose thread cannot start is stopped on the calling
// thread (after the others' threads have been started); nothing waits for a thread that never
// started. The handles stay in their slots.
void shutdown_stack_slots_in_parallel(std::vector<HandleSlot>& slots, const core::Executor& executor);

// Under the mutex: the parallel shutdown, then every slot emptied.
void shutdown_stack(StackSupervisor& s, const core::Executor& executor);

}  // namespace tallowfinch::stack
