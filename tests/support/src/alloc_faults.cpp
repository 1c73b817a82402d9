// The global operator new and delete of the programs that link tf_test_alloc_faults (the header
// says what they do). The state is plain atomics and thread-locals of trivial types, which live in
// the program's own static thread storage: reading them allocates nothing.

#include "tf/testing/alloc_faults.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tf::testing::alloc_faults {
namespace {

enum class Mode { off, every_nth, next };

constinit thread_local int failing_here = 0;  // FailHere guards alive on this thread
constinit thread_local int spared_here = 0;   // Spare guards alive on this thread
constinit thread_local bool opted_in_here = false;
// The FailFrom alive on this thread: its mode (0 when none), the allocations to come before its
// m-th (0 once the m-th has come) and the allocations it has made fail.
constexpr int kNoFailFrom = 0;
constinit thread_local int from_mode_here = kNoFailFrom;
constinit thread_local std::uint64_t from_left_here = 0;
constinit thread_local std::uint64_t from_failed_here = 0;

std::atomic<Mode> mode{Mode::off};
std::atomic<bool> every_thread{false};
std::atomic<std::uint64_t> nth{0};
std::atomic<std::uint64_t> seen{0};       // every_nth: allocations in scope since the switch went on
std::atomic<std::uint64_t> remaining{0};  // next: failures still to come
std::atomic<std::uint64_t> failed{0};

bool switch_fails() noexcept {
  const Mode m = mode.load(std::memory_order_acquire);
  if (m == Mode::off || spared_here > 0) return false;
  if (!opted_in_here && !every_thread.load(std::memory_order_relaxed)) return false;
  if (m == Mode::every_nth) {
    const std::uint64_t n = nth.load(std::memory_order_relaxed);
    return n != 0 && (seen.fetch_add(1, std::memory_order_relaxed) + 1) % n == 0;
  }
  std::uint64_t left = remaining.load(std::memory_order_relaxed);
  while (left > 0) {
    if (remaining.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

int mode_number(Shortage s) noexcept { return s == Shortage::once ? 1 : 2; }

// Counts an allocation of a FailFrom's thread: whether it fails.
bool from_fails() noexcept {
  if (from_mode_here == kNoFailFrom || spared_here > 0) return false;
  bool fails = false;
  if (from_left_here > 0) {
    fails = --from_left_here == 0;  // the m-th
  } else {
    fails = from_mode_here == mode_number(Shortage::lasting);
  }
  if (fails) ++from_failed_here;
  return fails;
}

bool fails_now() noexcept {
  if (failing_here > 0 || from_fails() || switch_fails()) {
    failed.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void* take(std::size_t bytes, std::size_t alignment) noexcept {
  if (bytes == 0) bytes = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
  void* p = nullptr;
  return ::posix_memalign(&p, std::max(alignment, sizeof(void*)), bytes) == 0 ? p : nullptr;
}

// The standard's loop: the new-handler, while there is one, is asked to make room before each try
// again; without one the allocation fails.
void* allocate(std::size_t bytes, std::size_t alignment) {
  for (;;) {
    if (!fails_now()) {
      if (void* p = take(bytes, alignment)) return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_nothrow(std::size_t bytes, std::size_t alignment) noexcept {
  try {
    return allocate(bytes, alignment);
  } catch (...) {
    return nullptr;
  }
}

void start(Mode m, Scope scope) noexcept {
  mode.store(Mode::off, std::memory_order_release);
  every_thread.store(scope == Scope::every_thread, std::memory_order_relaxed);
  seen.store(0, std::memory_order_relaxed);
  mode.store(m, std::memory_order_release);
}

}  // namespace

FailHere::FailHere() noexcept { ++failing_here; }
FailHere::~FailHere() { --failing_here; }
Spare::Spare() noexcept { ++spared_here; }
Spare::~Spare() { --spared_here; }

// An m of 0 fails none: the count never reaches its m-th, and nothing lasts.
FailFrom::FailFrom(std::uint64_t m, Shortage shortage) noexcept
    : saved_left_(from_left_here), saved_failed_(from_failed_here), saved_mode_(from_mode_here) {
  from_mode_here = m == 0 ? kNoFailFrom : mode_number(shortage);
  from_left_here = m;
  from_failed_here = 0;
}

FailFrom::~FailFrom() {
  from_mode_here = saved_mode_;
  from_left_here = saved_left_;
  from_failed_here = saved_failed_;
}

bool FailFrom::failed() const noexcept { return from_failed_here > 0; }
std::uint64_t FailFrom::failures() const noexcept { return from_failed_here; }

void opt_in_this_thread() noexcept { opted_in_here = true; }
void opt_out_this_thread() noexcept { opted_in_here = false; }

void fail_every_nth(std::uint64_t n, Scope scope) noexcept {
  nth.store(n, std::memory_order_relaxed);
  start(Mode::every_nth, scope);
}

void fail_next(std::uint64_t k, Scope scope) noexcept {
  remaining.store(k, std::memory_order_relaxed);
  start(Mode::next, scope);
}

void stop() noexcept { mode.store(Mode::off, std::memory_order_release); }

std::uint64_t failures() noexcept { return failed.load(std::memory_order_relaxed); }

}  // namespace tf::testing::alloc_faults

namespace faults = tf::testing::alloc_faults;

// ---- the replaced forms ------------------------------------------------------------------------

void* operator new(std::size_t bytes) { return faults::allocate(bytes, 0); }
void* operator new[](std::size_t bytes) { return faults::allocate(bytes, 0); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return faults::allocate_nothrow(bytes, 0); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return faults::allocate_nothrow(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t a) {
  return faults::allocate(bytes, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t bytes, std::align_val_t a) {
  return faults::allocate(bytes, static_cast<std::size_t>(a));
}
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return faults::allocate_nothrow(bytes, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return faults::allocate_nothrow(bytes, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
