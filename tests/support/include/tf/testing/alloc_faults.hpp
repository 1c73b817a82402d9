#pragma once
// Allocations that fail on demand, as on a machine short of memory. A test program that links the
// target tf_test_alloc_faults has the global operator new and delete (every form: throwing,
// nothrow, aligned, sized) replaced by ones that take memory from malloc, unless a failure is
// asked for here: then the throwing forms call the new-handler, if one is set, and try again, as
// the standard's do, and at last throw std::bad_alloc; the nothrow forms return null. malloc
// itself is never made to fail. Nothing here allocates, so every call may be made from any
// thread, a failing one included; the program's sanitizers see every block as malloc's.
//
//   {
//     tf::testing::alloc_faults::FailHere short_of_memory;  // every allocation of this thread fails
//     EXPECT_THROW(std::string(100, 'x'), std::bad_alloc);
//   }
//
//   // On a thread of the code under test, reached through a seam of its own:
//   tf::testing::alloc_faults::opt_in_this_thread();
//   // ... and from the test, for threads opted in (or, in a harness process, for every thread):
//   tf::testing::alloc_faults::fail_next(3, tf::testing::alloc_faults::Scope::opted_in);
//   tf::testing::alloc_faults::fail_every_nth(10, tf::testing::alloc_faults::Scope::every_thread);
//   tf::testing::alloc_faults::stop();
//
// What a program does when the switch is off and no FailHere is alive is what it would do
// without this target: every allocation is malloc's.

#include <cstdint>

namespace tf::testing::alloc_faults {

// While alive, every allocation of the thread that made it fails (they nest). Stronger than Spare.
class FailHere {
 public:
  FailHere() noexcept;
  ~FailHere();
  FailHere(const FailHere&) = delete;
  FailHere& operator=(const FailHere&) = delete;
};

// While alive, the switch below leaves the thread that made it alone (they nest): for the test's
// own thread while every thread of the process is short.
class Spare {
 public:
  Spare() noexcept;
  ~Spare();
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;
};

// The calling thread joins (or leaves) the threads the switch's Scope::opted_in reaches. A thread
// starts out of it.
void opt_in_this_thread() noexcept;
void opt_out_this_thread() noexcept;

// Which threads the switch makes short.
enum class Scope {
  opted_in,     // the threads opted in
  every_thread  // every thread of the process (for a harness process of its own)
};

// Turns the switch on: from now on, of the allocations of the threads in scope, every nth fails
// (the nth, the 2nth, ...; n of 0 fails none) ...
void fail_every_nth(std::uint64_t n, Scope scope) noexcept;
// ... or the next k fail, and those after them succeed.
void fail_next(std::uint64_t k, Scope scope) noexcept;
// Turns the switch off; the FailHere guards alive keep failing their threads' allocations.
void stop() noexcept;

// The allocations made to fail so far, by the guards and the switch together.
std::uint64_t failures() noexcept;

}  // namespace tf::testing::alloc_faults
