#pragma once
// The process-wide request to stop, made by whatever asks the application to stop: SIGINT or
// SIGTERM, or a quit without a signal (the window's close, the page closing it, an exit asked of the
// shell). Every wait that may last (readiness waits, the power supervisor's pause between looks,
// the headless mode's sleep) waits on it, and it ends the tool runs under way (a bounded run wakes
// at it), so that a stop is acted on at once however it was asked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/executor.hpp"
#include "tf/platform/bounded_run.hpp"
#include "tf/result.hpp"

namespace tallowfinch::stack {

void request_stop();
bool stop_requested();
// Waits up to `timeout`; true as soon as a stop has been requested.
bool wait_for_stop(std::chrono::nanoseconds timeout);
// Runs `callback` (on the requesting thread) when a stop is requested; once set, it is called at
// most once. Lets an event loop quit on a signal.
void on_stop_requested(std::function<void()> callback);

// The tool runs a stop ends: from the stop request on (a signal or a quit), every run under way
// gives its tool the grace and no run starts (ToolRuns::end), and the watchdog's forced stop kills
// their groups at once. Set once at the start, before the watcher; until then the forced stop kills
// the groups of the process's own (ToolRuns::process()). `runs` must outlive every stop.
void end_tool_runs_at_stop(tf::platform::ToolRuns& runs);

// Makes SIGINT and SIGTERM harmless until the watcher turns them into a stop request: installs a
// handler that only records the signal (a library may have started a thread of its own before
// main, so blocking alone is not enough) and blocks both in the calling thread, which every thread
// created later inherits (children get a clean mask from the spawner). Called first thing on the
// main thread.
void prepare_termination_signals();
// The bound of the orderly stop that a signal asks for, counted from the first SIGINT or SIGTERM.
// It is made of the stop's own bounds, one after another: a member restart under way gives up its
// readiness wait at the stop and holds the stack's lock only while it lets go of the ended member
// and spawns the new one, a leave under way is finished (its drain cut short, its last heartbeat
// up to 10 s), then the members' parallel stop (TERM, up to 3 s, KILL): 13 s, and room for the
// reaping and the exit to make 20 s.
inline constexpr std::chrono::seconds kOrderlyStopBound{20};

// The process groups of the running members, one slot per member (slots past the last are
// ignored), kept where the forced stop below reads them without a lock: the thread that would
// stop them in order may be blocked while holding the stack's lock. A group id of 0 clears the
// slot; clear it when the member's handle is shut down or seen to end.
inline constexpr std::size_t kMemberGroupSlots = 8;
void record_member_group(std::size_t slot, std::uint32_t pgid);
// Clears the slot when it still holds `pgid` (a member's handle about to reap it), and leaves a
// slot that a newer member has taken meanwhile.
void forget_member_group(std::size_t slot, std::uint32_t pgid);

// A quit that began without a signal (the window closed, a quit from the tray or the page): the
// orderly stop's bound starts now, as a signal's would, and past it the watchdog ends the process
// with status 1. The first call or signal starts the bound; later ones leave it. It neither asks
// for a stop nor counts as a signal (a later SIGTERM is still the first). Lock-free and never
// waits: callable from any thread, the event loop's included.
void begin_stop_bound();

// A quit that began without a signal: begin_stop_bound, then request_stop, so that every wait on
// the stop wakes as it would at a signal (a restart's readiness wait under way gives up at once).
// It does not count as a signal: a later SIGTERM is still the first. Never waits for long (the
// stop's callback runs on the calling thread); callable from the event loop's thread.
void request_quit();

// Starts the thread "tf-signal-watcher" through the executor, which turns a recorded SIGINT or
// SIGTERM into `request_stop`. Signals that came before it started are acted on at once.
//
// The same thread is the stop's watchdog, running before it is needed: the stop request itself is
// handed to a thread of its own ("tf-stop-request"; on this thread when that one cannot start),
// and when the orderly stop has not ended the process within `bound` (kOrderlyStopBound but in
// tests) from the first signal or begin_stop_bound, or at a second SIGINT or SIGTERM, the watchdog
// stops the members by their process groups (TERM, after the bound a second's grace, then KILL;
// only groups whose leader is still our child), writes a line saying why and ends the process at
// once with 128 + the first signal's number (after the bound) or the second's, or 1 when no signal
// came. It takes no lock on the way and gives standard error a bounded time for each of its lines,
// so a main thread blocked in a system call, whatever it holds, cannot hold the stop up.
//
// The one start that may not fail quietly: without the watcher a blocked SIGINT or SIGTERM would
// stay pending for ever. When the thread cannot start, or no descriptor was left for the pipe the
// signals are written into, SIGINT and SIGTERM get their default actions back and are unblocked on
// the calling thread, and the system's text is returned: the start-up then ends with it before
// anything else has started.
tf::Status<std::string> start_signal_watcher(const core::Executor& executor,
                                             std::chrono::seconds bound = kOrderlyStopBound);

}  // namespace tallowfinch::stack
