// Allocations made to fail on demand: every form of operator new fails as the standard's does
// (bad_alloc, or null for the nothrow forms), on the threads asked for and no others, and the
// new-handler is given its chance before an allocation fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <thread>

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
