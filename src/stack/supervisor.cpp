/*
 * Starts, watches and stops the stack's members, all of them sharing one StackSupervisor whose
 * mutex guards the handle slots and the stopping and poisoned flags. Each spawn runs under the
 * mutex, but the readiness wait after it runs without, so a sweep or shutdown can take the lock
 * while a member comes up. Every spawn also records the member's pid in the forced stop's group
 * slots, and each handle clears its slot before reaping. The order is start_stack, sweeps from the
 * power supervisor, then mark_stack_stopping and shutdown_stack.
 */
#include "stack/supervisor.hpp"

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>

#include "core/config.hpp"
#include "stack/files.hpp"
#include "stack/stop_request.hpp"
#include "stack/tcp_probe.hpp"
#include "state/app_ollama_url.hpp"
#include "tarn_runtime_manager/lockfile.hpp"
#include "tarn_runtime_manager/process_table.hpp"
#include "tf/diag.hpp"

namespace tallowfinch::stack {
namespace {

namespace trm = tarn_runtime_manager;
// With four probes per second, a member with ready_wait_secs 10 gets 41 probes and at most 40
// pauses of 250 ms, about 10 s.
constexpr std::chrono::milliseconds kReadyPause{250};

// Tries the configured bind host first, then loopback.
bool member_ready(const std::string& bind_host, std::uint16_t port) {
  return tcp_connects(bind_host, port) || tcp_connects("127.0.0.1", port);
}

// With the mutex held: starts member i and puts its handle into slot i. Its pid, or none when the
// start failed (logged).
std::optional<std::uint32_t> spawn_member(StackSupervisor& s, std::size_t index) {
  const StackMember& member = s.members[index];
  auto started = trm::RuntimeManager::start(member.run_dir, member.spec);
  if (!started) {
    tf::diag::log("FAILED to start {}: {}", member.name, started.error().display());
    return std::nullopt;
  }
  const std::uint32_t pid = started->pid;
  // The new pid is recorded before the old handle is released: forget_member_group clears only a
  // slot still holding the old pid, so the new entry survives whatever the old handle does as it
  // goes.
  record_member_group(index, pid);
  HandleSlot previous = std::move(s.handles[index]);
  s.handles[index] = std::move(started).value();
  previous.reset();
  return pid;
}

// Without the mutex: waits for the port of member i, started as `pid`, and logs the start. Gives
// up at a stop request (whatever asked for it) or once the stack is stopping; the exit may stop
// the member meanwhile, and nothing here touches its slot.
void await_member(const StackSupervisor& s, std::size_t index, std::uint32_t pid) {
  const StackMember& member = s.members[index];
  const std::uint64_t attempts = member.ready_wait_secs * 4 + 1;
  bool ready = false;
  for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
    if (s.port_answers ? s.port_answers(member) : member_ready(s.bind_host, member.port)) {
      ready = true;
      break;
    }
    // The last attempt ends without pausing; a stop or a stopping stack ends the wait early with
    // ready false.
    if (attempt == attempts || s.stopping || wait_for_stop(kReadyPause)) break;
  }
  tf::diag::log("started {} (pid={}, port={}) ready={}", member.name, pid, member.port, ready);
}

}  // namespace

// False when nothing answers on the port; true when something answers but the member's lockfile is
// unreadable, names another port, or names a pid that is no longer alive.
bool is_foreign_squatter(const std::filesystem::path& support_dir, std::uint16_t port,
                         const std::string& member_folder) {
  if (!tcp_connects("127.0.0.1", port)) return false;
  auto record = trm::RuntimeLockfile::read(support_dir / "run" / member_folder / trm::kLockfileName);
  return !(record && record->port == port && trm::pid_alive(record->pid));
}

void start_stack_member(StackSupervisor& s, std::size_t index) {
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard lock(s.mutex);
    // Checked under the lock, so nothing is spawned once mark_stack_stopping has returned.
    if (s.stopping) return;
    pid = spawn_member(s, index);
  }
  if (pid) await_member(s, index, *pid);
}

void sweep_stack(StackSupervisor& s) {
  try {
    // The lock is taken per member and released for the readiness wait, so shutdown can interleave
    // between members.
    for (std::size_t i = 0; i < s.members.size(); ++i) {
      std::optional<std::uint32_t> pid;
      {
        std::lock_guard lock(s.mutex);
        // Once poisoned by an exception, every later sweep returns at once.
        if (s.poisoned || s.stopping || stop_requested()) return;
        if (s.handles[i] && s.handles[i]->is_alive()) continue;
        tf::diag::log("resweep: restarting {}", s.members[i].name);
        // The slot is cleared before the dead handle is dropped, so the forced stop never signals
        // its stale group.
        record_member_group(i, 0);
        s.handles[i].reset();
        pid = spawn_member(s, i);
      }
      if (pid) await_member(s, i, *pid);
    }
  } catch (...) {
    std::lock_guard lock(s.mutex);
    s.poisoned = true;
  }
}

StackStart start_stack(const MemberContext& context) {
  StackStart out;
  out.supervisor = std::make_shared<StackSupervisor>();

  // Any foreign listener on a fixed port stops the start; the supervisor is returned with no
  // members or handles.
  for (const auto& fixed : kFixedPorts) {
    if (is_foreign_squatter(context.support_dir, fixed.port, fixed.member_folder)) {
      out.collisions.push_back(fixed.port);
      tf::diag::log("PORT COLLISION: 127.0.0.1:{} occupied by a foreign process (not our {} lockfile)", fixed.port,
                    fixed.member_folder);
    }
  }
  if (!out.collisions.empty()) {
    write_port_collision(context.support_dir, out.collisions);
    tf::diag::log("refusing to start stack — foreign squatters on port(s) {}", port_list_text(out.collisions));
    return out;
  }

  // A live cockpit, owned or not, means nothing is started here.
  if (tcp_connects("127.0.0.1", kCockpitPort)) {
    if (is_foreign_squatter(context.support_dir, kCockpitPort, "engine")) {
      tf::diag::log("cockpit port {} live but not owned — refusing", kCockpitPort);
    } else {
      tf::diag::log("cockpit already live on {} (owned); reusing", kCockpitPort);
    }
    return out;
  }

  auto allocated = trm::allocate_free_port();
  // A failed allocation leaves port 0 in the published URL.
  std::uint16_t port = allocated ? *allocated : 0;
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  state::set_app_ollama_url(url);

  std::string id = composition_id(std::chrono::system_clock::now());
  write_composition_state(context.support_dir, {"RUNTIME_STARTING", "boot", true, id});

  StackSupervisor& s = *out.supervisor;
  s.bind_host = core::scheduler_bind_host(context.env);
  s.members = build_stack_members(context, url, port, id);
  // A member's slot for the forced stop is cleared before its handle reaps it, while its pid can
  // name nobody else.
  for (std::size_t i = 0; i < s.members.size(); ++i) {
    // Each member's own index is captured, so its handle clears exactly its slot.
    s.members[i].spec.before_reap = [i](std::uint32_t pid) { forget_member_group(i, pid); };
  }
  s.handles.resize(s.members.size());
  for (std::size_t i = 0; i < s.members.size(); ++i) {
    // A stop during start-up leaves the remaining members unstarted; their slots stay empty.
    if (stop_requested()) break;
    start_stack_member(s, i);
  }

  bool scheduler = tcp_connects(s.bind_host, kSchedulerPort);
  bool node = tcp_connects(s.bind_host, kNodePort);
  bool cockpit = tcp_connects("127.0.0.1", kCockpitPort);
  // ENGINE_READY only when all three ports answer; otherwise DEGRADED with a reason naming the
  // silent ones.
  if (scheduler && node && cockpit) {
    write_composition_state(context.support_dir, {"ENGINE_READY", "", false, id});
  } else {
    write_composition_state(context.support_dir,
                            {"DEGRADED", stack_not_ready_reason(scheduler, node, cockpit), true, id});
  }
  return out;
}

void mark_stack_stopping(StackSupervisor& s) {
  std::lock_guard lock(s.mutex);
  s.stopping = true;
}

void shutdown_stack_slots_in_parallel(std::vector<HandleSlot>& slots, const core::Executor& executor) {
  // The latch counts only filled slots; each thread keeps a reference into its slot, so the slots
  // must stay untouched until done->wait returns.
  const auto stops = std::count_if(slots.begin(), slots.end(), [](const HandleSlot& slot) { return bool(slot); });
  // Counted down as each stop ends, on a thread of its own or here; the caller waits for all.
  auto done = std::make_shared<std::latch>(stops);
  std::vector<tarn_runtime_manager::RuntimeHandle*> not_started;
  for (auto& slot : slots) {
    if (!slot) continue;
    auto started = executor.start_thread("tf-member-stop", [done, &handle = *slot] {
      handle.shutdown();
      done->count_down();
    });
    if (!started) not_started.push_back(&*slot);
  }
  // Stopped here, in parallel with those that have threads of their own.
  for (auto* handle : not_started) {
    handle->shutdown();
    done->count_down();
  }
  done->wait();
}

void shutdown_stack(StackSupervisor& s, const core::Executor& executor) {
  // The mutex is held across the whole parallel stop, so no sweep can respawn a member meanwhile;
  // the slots are emptied only after every shutdown has ended.
  std::lock_guard lock(s.mutex);
  shutdown_stack_slots_in_parallel(s.handles, executor);
  for (std::size_t i = 0; i < s.handles.size(); ++i) {
    record_member_group(i, 0);
    s.handles[i].reset();
  }
}

}  // namespace tallowfinch::stack
