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
//   // A step run short of memory from its m-th allocation: only that one fails, or it and every
//   // allocation of the thread after it (a shortage that lasts).
//   {
//     tf::testing::alloc_faults::FailFrom short_from(m, tf::testing::alloc_faults::Shortage::lasting);
//     step();
//     if (!short_from.failed()) { /* the step made fewer than m allocations */ }
//   }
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

// How a shortage that begins at an allocation goes on.
enum class Shortage {
  once,    // only that allocation fails; those after it succeed
  lasting  // it and every allocation after it fail
};

// While alive, the allocations of the thread that made it are counted from its making, and the
// m-th fails (Shortage::once) or the m-th and every one after it fail (Shortage::lasting); an m of
// 0 fails none. Allocations under a Spare of the same thread are neither counted nor failed; a
// FailHere fails them all whatever the count. One replaces another made before it on the same
// thread until it goes, and the one before then counts on where it was. Counted per thread: the
// threads the code under test starts, and every other thread, are left alone.
class FailFrom {
 public:
  FailFrom(std::uint64_t m, Shortage shortage) noexcept;
  ~FailFrom();
  FailFrom(const FailFrom&) = delete;
  FailFrom& operator=(const FailFrom&) = delete;

  // Whether the m-th allocation has come (and so at least one has failed).
  bool failed() const noexcept;
  // The allocations this guard has made fail.
  std::uint64_t failures() const noexcept;

 private:
  std::uint64_t saved_left_;
  std::uint64_t saved_failed_;
  int saved_mode_;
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

// The allocations made to fail so far, by the guards and the switch together (FailFrom included).
std::uint64_t failures() noexcept;

}  // namespace tf::testing::alloc_faults
