// Allocations made to fail on demand: every form of operator new fails as the standard's does
// (bad_alloc, or null for the nothrow forms), on the threads asked for and no others, and the
// new-handler is given its chance before an allocation fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tf/testing/alloc_faults.hpp"

namespace {

namespace af = tf::testing::alloc_faults;

constexpr auto kWide = std::align_val_t{256};

struct Form {
  const char* name;
  bool nothrow;
  std::function<void*()> allocate;  // the block, or null
  std::function<void(void*)> release;
};

const Form kForms[] = {
    {"new", false, [] { return ::operator new(24); }, [](void* p) { ::operator delete(p); }},
    {"new[]", false, [] { return ::operator new[](24); }, [](void* p) { ::operator delete[](p); }},
    {"aligned new", false, [] { return ::operator new(24, kWide); }, [](void* p) { ::operator delete(p, kWide); }},
    {"aligned new[]", false, [] { return ::operator new[](24, kWide); },
     [](void* p) { ::operator delete[](p, kWide); }},
    {"nothrow new", true, [] { return ::operator new(24, std::nothrow); },
     [](void* p) { ::operator delete(p, std::nothrow); }},
    {"nothrow new[]", true, [] { return ::operator new[](24, std::nothrow); },
     [](void* p) { ::operator delete[](p, std::nothrow); }},
    {"nothrow aligned new", true, [] { return ::operator new(24, kWide, std::nothrow); },
     [](void* p) { ::operator delete(p, kWide, std::nothrow); }},
    {"nothrow aligned new[]", true, [] { return ::operator new[](24, kWide, std::nothrow); },
     [](void* p) { ::operator delete[](p, kWide, std::nothrow); }},
};

// Whether one allocation of the form succeeded; the block is given back.
bool allocates(const Form& form) {
  void* p = nullptr;
  try {
    p = form.allocate();
  } catch (const std::bad_alloc&) {
    EXPECT_FALSE(form.nothrow) << form.name << " threw";
    return false;
  }
  if (p == nullptr) {
    EXPECT_TRUE(form.nothrow) << form.name << " returned null";
    return false;
  }
  form.release(p);
  return true;
}

// Of `tries` allocations on a thread of its own (opted in when asked), how many failed.
int failed_on_a_thread(int tries, bool opt_in) {
  int failed = 0;
  std::thread([&] {
    if (opt_in) af::opt_in_this_thread();
    for (int i = 0; i < tries; ++i) failed += allocates(kForms[0]) ? 0 : 1;
  }).join();
  return failed;
}

TEST(AllocFaults, EveryFormFailsOnTheThreadShortOfMemoryAndNoOther) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    {
      af::FailHere short_here;
      { af::FailHere nested; }
      EXPECT_FALSE(allocates(form));
    }
    EXPECT_TRUE(allocates(form));
  }
  // The guard is its thread's alone.
  std::atomic<int> phase{0};
  std::thread other([&] {
    af::FailHere short_there;
    phase = 1;
    while (phase != 2) std::this_thread::yield();
  });
  while (phase != 1) std::this_thread::yield();
  EXPECT_TRUE(allocates(kForms[0]));
  phase = 2;
  other.join();

  void* wide = ::operator new(24, kWide);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % static_cast<std::size_t>(kWide), 0u);
  ::operator delete(wide, kWide);
}

TEST(AllocFaults, TheSwitchReachesTheThreadsInItsScopeAsManyTimesAsAsked) {
  af::fail_next(3, af::Scope::opted_in);
  EXPECT_EQ(failed_on_a_thread(5, false), 0);
  EXPECT_EQ(failed_on_a_thread(5, true), 3);
  EXPECT_EQ(failed_on_a_thread(5, true), 0);  // the next three, and no more

  af::fail_every_nth(4, af::Scope::opted_in);
  EXPECT_EQ(failed_on_a_thread(12, true), 3);
  EXPECT_EQ(failed_on_a_thread(12, false), 0);

  {
    af::Spare spared;  // the test's own thread, which starts the others, is left alone
    af::fail_every_nth(2, af::Scope::every_thread);
    EXPECT_EQ(failed_on_a_thread(8, false), 4);
    EXPECT_TRUE(allocates(kForms[0]));
    EXPECT_TRUE(allocates(kForms[0]));
    af::FailHere stronger;
    EXPECT_FALSE(allocates(kForms[0]));
  }
  af::stop();
  EXPECT_EQ(failed_on_a_thread(8, true), 0);
}

// Which of `tries` allocations of this thread failed, as a pattern: "..x.." fails the third alone.
// Made without an allocation of its own (a short string is kept inside it).
std::string pattern_of(int tries) {
  char marks[16] = {};
  for (int i = 0; i < tries && i < 15; ++i) marks[i] = allocates(kForms[i % std::size(kForms)]) ? '.' : 'x';
  return std::string(marks);
}

// The pattern of `tries` allocations under a FailFrom(m, shortage), and what the guard counted;
// the expectations are checked once the guard has gone.
struct ShortRun {
  std::string pattern;
  bool failed = false;
  std::uint64_t failures = 0;
};
ShortRun short_run(std::uint64_t m, af::Shortage shortage, int tries) {
  ShortRun run;
  af::FailFrom short_from(m, shortage);
  run.pattern = pattern_of(tries);
  run.failed = short_from.failed();
  run.failures = short_from.failures();
  return run;
}

TEST(AllocFaults, AShortageFromTheMthAllocationFailsThatOneOrEveryOneAfterIt) {
  auto run = short_run(3, af::Shortage::once, 8);
  EXPECT_EQ(run.pattern, "..x.....");  // every form, each in turn
  EXPECT_TRUE(run.failed);
  EXPECT_EQ(run.failures, 1u);

  run = short_run(3, af::Shortage::lasting, 8);
  EXPECT_EQ(run.pattern, "..xxxxxx");
  EXPECT_EQ(run.failures, 6u);

  run = short_run(1, af::Shortage::lasting, 3);
  EXPECT_EQ(run.pattern, "xxx");
  run = short_run(1, af::Shortage::once, 3);
  EXPECT_EQ(run.pattern, "x..");

  run = short_run(0, af::Shortage::lasting, 4);  // fails none
  EXPECT_EQ(run.pattern, "....");
  EXPECT_FALSE(run.failed);

  run = short_run(100, af::Shortage::lasting, 8);  // a step that ends before its m-th allocation
  EXPECT_EQ(run.pattern, "........");
  EXPECT_FALSE(run.failed);

  EXPECT_EQ(pattern_of(4), "....");  // nothing is left once the guard goes
}

TEST(AllocFaults, AShortageFromTheMthAllocationIsItsThreadsAloneAndNests) {
  int other_thread_failures = -1;
  std::string before_spare;
  std::string spared;
  std::string inner_once;
  std::string outer_after;
  std::string under_fail_here;
  std::uint64_t outer_failures = 0;
  {
    af::FailFrom lasting(2, af::Shortage::lasting);
    {
      af::Spare spare;  // the thread's start is neither counted nor failed
      // Another thread, opted in or not, is not counted and never fails.
      other_thread_failures = failed_on_a_thread(5, false) + failed_on_a_thread(5, true);
    }
    before_spare = pattern_of(1);
    {
      af::Spare spare;
      spared = pattern_of(3);
    }
    {
      af::FailFrom inner(2, af::Shortage::once);  // counts from its own making
      inner_once = pattern_of(3);
    }
    outer_after = pattern_of(3);  // the outer one counts on where it was: its 2nd comes now
    {
      af::FailFrom inner(5, af::Shortage::once);
      af::FailHere stronger;
      under_fail_here = pattern_of(2);
    }
    outer_failures = lasting.failures();
  }
  EXPECT_EQ(other_thread_failures, 0);
  EXPECT_EQ(before_spare, ".");
  EXPECT_EQ(spared, "...");
  EXPECT_EQ(inner_once, ".x.");
  EXPECT_EQ(outer_after, "xxx");
  EXPECT_EQ(under_fail_here, "xx");
  EXPECT_EQ(outer_failures, 3u);
}

// Many threads at once, each with a guard of its own: each sees its own pattern, whatever the
// others do.
TEST(AllocFaults, ShortagesFromTheMthAllocationOnManyThreadsAtOnceAreEachTheirOwn) {
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 200; ++round) {
        const auto m = static_cast<std::uint64_t>(1 + (t + round) % 5);
        const auto shortage = (round + t) % 2 == 0 ? af::Shortage::once : af::Shortage::lasting;
        const ShortRun run = short_run(m, shortage, 8);
        std::string expected(8, '.');
        for (std::uint64_t i = m; i <= 8; ++i) {
          if (i == m || shortage == af::Shortage::lasting) expected[i - 1] = 'x';
        }
        if (run.pattern != expected) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(AllocFaults, TheNewHandlerIsAskedForRoomBeforeAnAllocationFails) {
  static int asked = 0;
  asked = 0;
  const std::new_handler before = std::set_new_handler([] { ++asked; });
  af::fail_next(1, af::Scope::every_thread);
  const auto failures = af::failures();
  void* p = ::operator new(24);  // fails once, the handler is asked, the next try succeeds
  ::operator delete(p);
  af::stop();
  std::set_new_handler(before);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(af::failures(), failures + 1);
}

}  // namespace
