// The keystore gate's timeline, driven step by step: a secret store that blocks until the test
// answers, a watchdog whose 15-second sleeps end when the test says so, and a clock the test sets.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mesh/keystore_gate.hpp"
#include "tf/testing/log_capture.hpp"

namespace tallowfinch::mesh {
namespace {

using nightweave_core::keystore::KeyStoreError;
using LoadResult = tf::Result<NodeKeys, KeyStoreError>;

// Each of the four vectors is 32 bytes of a different fill value, so keys whose fields were
// swapped or dropped would not compare equal.
const NodeKeys some_keys{std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2),
                         std::vector<std::uint8_t>(32, 3), std::vector<std::uint8_t>(32, 4)};

// The exact line the gate logs when the read begins; tests compare whole log lines, so any change
// to the gate's field order or wording must be made here too.
const char* const started_line =
    "[tallowfinch] keystore_read_started thread=tf-keystore service=nightweave account=node-keys-v1 "
    "blocking=false on_thread=background note=boot_never_waits_for_this\n";

// Only elapsed_ms varies; one such line is expected per watchdog cycle that still finds the read
// pending, e.g. 15000 and then 30999 in the first test.
std::string blocked_line(std::uint64_t ms) {
  return "[tallowfinch] keystore_read_blocked elapsed_ms=" + std::to_string(ms) +
         " reason=os_keystore_read_did_not_return likely_cause=keychain_acl_prompt_or_locked_keychain "
         "impact=node_keys_unavailable_heartbeat_deferred "
         "remedy=answer_the_keychain_prompt_or_unlock_the_login_keychain boot_gated=false\n";
}

// Everything the gate's threads touch; shared with them so nothing dangles.
struct World : std::enable_shared_from_this<World> {
  // Guards every field below; each change goes through change(), which notifies cv so that waits
  // in both the test and the gate's threads re-check their conditions.
  std::mutex m;
  std::condition_variable cv;
  // Taken once; now() returns base plus now_ms, so the gate's clock moves only when the test calls
  // set_now.
  const ReadDeps::Instant base = std::chrono::steady_clock::now();
  std::int64_t now_ms = 0;
  // A sleep that is the n-th one entered returns once ticks reaches n, so each tick ends exactly
  // one watchdog sleep and no more.
  int sleeps_entered = 0;
  int ticks = 0;
  bool loader_entered = false;
  // Empty until the test answers; load_keys blocks on it and then returns a copy.
  std::optional<LoadResult> answer;
  // start_thread refuses any name in this set, which drives the gate's thread-start failure paths.
  std::set<std::string> refuse_threads;
  // Names in the order the gate asked for them; the first test expects the watchdog before the
  // read thread.
  std::vector<std::string> threads_started;
  std::set<std::string> threads_ended;
  // These two record what the gate does after a successful read: the keys put into settings and
  // how many late-arrival workers it asked for.
  std::optional<NodeKeys> settings_keys;
  int late_arrivals = 0;

  // The predicate runs under m, so it may read any field directly.
  template <class Pred>
  void wait(Pred pred) {
    std::unique_lock lock(m);
    cv.wait(lock, pred);
  }
  // The lock is dropped before notify_all, so woken threads do not wake only to block again on m.
  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(m);
      f();
    }
    cv.notify_all();
  }
  void set_now(std::int64_t ms) {
    change([&] { now_ms = ms; });
  }
  // Ends the watchdog's current sleep and waits until it has finished that cycle.
  void tick_and_settle() {
    int before = 0;
    change([&] {
      before = sleeps_entered;
      ++ticks;
    });
    // The second condition covers a watchdog that ends instead of sleeping again, as it does once
    // the status is final; without it this wait would never return.
    wait([&] { return sleeps_entered > before || threads_ended.count("tf-keystore-watchdog") > 0; });
  }

  // shared_from_this needs World to be owned by a shared_ptr; each callback holds one, so the
  // detached threads keep World alive past the test body.
  ReadDeps deps() {
    auto self = shared_from_this();
    ReadDeps d;
    d.now = [self] {
      std::lock_guard lock(self->m);
      return self->base + std::chrono::milliseconds(self->now_ms);
    };
    d.sleep_watchdog_cycle = [self] {
      std::unique_lock lock(self->m);
      // mine is this sleep's number; notifying before waiting lets tick_and_settle and the tests
      // see sleeps_entered rise.
      int mine = ++self->sleeps_entered;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->ticks >= mine; });
    };
    d.load_keys = [self]() -> LoadResult {
      std::unique_lock lock(self->m);
      // Lets a test wait until the read thread is inside the store call before it moves the clock
      // or answers.
      self->loader_entered = true;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->answer.has_value(); });
      return *self->answer;
    };
    d.install_in_settings = [self](const NodeKeys& k) { self->change([&] { self->settings_keys = k; }); };
    d.spawn_late_arrival_worker = [self] { self->change([&] { ++self->late_arrivals; }); };
    // A started thread runs its body detached and then adds its name to threads_ended; waiting on
    // that set is how tests know a thread finished, since detached threads cannot be joined.
    d.start_thread = [self](std::string name, std::function<void()> body) -> tf::Status<std::string> {
      std::lock_guard lock(self->m);
      // This text reappears in the failed status and in the watchdog_not_started log line checked
      // below.
      if (self->refuse_threads.count(name)) return tf::err(std::string("Resource temporarily unavailable"));
      self->threads_started.push_back(name);
      std::thread([self, name, body = std::move(body)] {
        body();
        self->change([&] { self->threads_ended.insert(name); });
      }).detach();
      return tf::Unit{};
    };
    return d;
  }
};

// Every test gets a fresh World, gate and log capture, so log.lines() holds only that test's
// lines.
class Gate : public ::testing::Test {
 protected:
  std::shared_ptr<World> world = std::make_shared<World>();
  std::shared_ptr<KeystoreGate> gate = std::make_shared<KeystoreGate>();
  tf::testing::LogCapture log;
};

// Status moves NotStarted, then Pending at start, then blocked at each watchdog cycle while the
// read hangs, then Ready when the store answers.
TEST_F(Gate, BlocksThenBecomesReady) {
  EXPECT_EQ(gate->status_snapshot(), KeystoreStatus(tallowfinch::state::KeystoreNotStarted{}));
  start_keystore_read(gate, world->deps());
  EXPECT_EQ(gate->status_snapshot(), KeystoreStatus(tallowfinch::state::KeystorePending{0}));
  EXPECT_EQ(keystore_status_message(gate->status_snapshot()), "Reading this Mac's identity from the keychain.");
  world->wait([&] { return world->sleeps_entered == 1 && world->loader_entered; });
  EXPECT_EQ(world->threads_started, (std::vector<std::string>{"tf-keystore-watchdog", "tf-keystore"}));

  // The clock is set before the tick, so the watchdog's cycle reads 15000 ms as its elapsed time.
  world->set_now(15000);
  world->tick_and_settle();
  EXPECT_EQ(gate->status_snapshot(), tallowfinch::state::keystore_blocked_status(15000));
  EXPECT_EQ(keystore_status_message(gate->status_snapshot()),
            "Waiting 15s for macOS to release this Mac's identity from the keychain \u2014 answer the keychain "
            "prompt (or unlock your login keychain) and contribution resumes on its own. Nothing else is broken.");

  // 30999 ms shows as "Waiting 30s", so the message truncates to whole seconds rather than
  // rounding.
  world->set_now(30999);
  world->tick_and_settle();
  EXPECT_EQ(gate->status_snapshot(), tallowfinch::state::keystore_blocked_status(30999));
  EXPECT_NE(keystore_status_message(gate->status_snapshot()).find("Waiting 30s "), std::string::npos);
  EXPECT_FALSE(gate->node_keys().has_value());

  world->set_now(40000);
  // Answered at 40000, so Ready carries elapsed_ms 40000, measured from the start at 0.
  world->change([&] { world->answer = LoadResult(some_keys); });
  world->wait([&] { return world->threads_ended.count("tf-keystore") > 0; });
  EXPECT_EQ(gate->status_snapshot(), KeystoreStatus(tallowfinch::state::KeystoreReady{40000}));
  EXPECT_EQ(keystore_status_message(gate->status_snapshot()), "");
  EXPECT_EQ(gate->node_keys(), some_keys);
  EXPECT_EQ(world->settings_keys, some_keys);
  // Exactly one late-arrival worker is requested on success.
  EXPECT_EQ(world->late_arrivals, 1);

  // The watchdog's next cycle finds the final status and ends without a line.
  world->set_now(45000);
  world->tick_and_settle();
  world->wait([&] { return world->threads_ended.count("tf-keystore-watchdog") > 0; });
  EXPECT_EQ(gate->status_snapshot(), KeystoreStatus(tallowfinch::state::KeystoreReady{40000}));
  // Four lines and none for the 45000 cycle: once the status is final the watchdog logs nothing.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{started_line, blocked_line(15000), blocked_line(30999),
                                      "[tallowfinch] keystore_read_completed elapsed_ms=40000 source=os_keystore "
                                      "keys_installed=true\n"}));
}

// A failed read gives Failed with the time of failure and the store error's display text, installs
// no keys and requests no late-arrival worker; the watchdog still ends after one more tick.
TEST_F(Gate, AReadThatFailsIsFinalAndInstallsNothing) {
  start_keystore_read(gate, world->deps());
  world->wait([&] { return world->sleeps_entered == 1 && world->loader_entered; });
  world->set_now(2500);
  world->change([&] { world->answer = LoadResult(tf::err(KeyStoreError::unavailable("the secret store is locked"))); });
  world->wait([&] { return world->threads_ended.count("tf-keystore") > 0; });
  KeystoreStatus failed = tallowfinch::state::KeystoreFailed{2500, "keystore unavailable: the secret store is locked"};
  EXPECT_EQ(gate->status_snapshot(), failed);
  EXPECT_EQ(keystore_status_message(failed),
            "This Mac's identity could not be read from the keychain (keystore unavailable: the secret store is "
            "locked). Contribution stays off until that clears.");
  EXPECT_FALSE(gate->node_keys().has_value());
  EXPECT_FALSE(world->settings_keys.has_value());
  EXPECT_EQ(world->late_arrivals, 0);
  world->tick_and_settle();
  world->wait([&] { return world->threads_ended.count("tf-keystore-watchdog") > 0; });
  EXPECT_EQ(gate->status_snapshot(), failed);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             started_line,
                             "[tallowfinch] keystore_read_failed elapsed_ms=2500 reason=keystore unavailable: the "
                             "secret store is locked keys_installed=false "
                             "impact=node_keys_unavailable_heartbeat_deferred\n"}));
}

// The second start, with another World, starts no threads and logs nothing. Answering and ticking
// at the end lets the first World's threads finish before the test returns.
TEST_F(Gate, ASecondStartDoesNothing) {
  start_keystore_read(gate, world->deps());
  world->wait([&] { return world->loader_entered; });
  auto other = std::make_shared<World>();
  start_keystore_read(gate, other->deps());
  EXPECT_TRUE(other->threads_started.empty());
  EXPECT_EQ(world->threads_started.size(), 2u);
  EXPECT_EQ(log.lines().size(), 1u);
  world->change([&] { world->answer = LoadResult(some_keys); });
  world->wait([&] { return world->threads_ended.count("tf-keystore") > 0; });
  world->tick_and_settle();
}

// A refused read thread is reported at once as Failed at 0 ms, with the start error after a fixed
// prefix; the watchdog still runs and ends after one tick.
TEST_F(Gate, AReadThreadThatCannotStartIsReportedInTheStatus) {
  world->refuse_threads.insert("tf-keystore");
  start_keystore_read(gate, world->deps());
  KeystoreStatus failed = tallowfinch::state::KeystoreFailed{
      0, "the keystore read thread could not be started: Resource temporarily unavailable"};
  EXPECT_EQ(gate->status_snapshot(), failed);
  world->wait([&] { return world->sleeps_entered == 1; });
  world->tick_and_settle();
  world->wait([&] { return world->threads_ended.count("tf-keystore-watchdog") > 0; });
  EXPECT_EQ(gate->status_snapshot(), failed);
}

// With the watchdog refused, the read still completes; the second log line records the refusal
// with the start error as its reason.
TEST_F(Gate, WithoutAWatchdogTheReadStillEnds) {
  world->refuse_threads.insert("tf-keystore-watchdog");
  start_keystore_read(gate, world->deps());
  world->wait([&] { return world->loader_entered; });
  EXPECT_EQ(gate->status_snapshot(), KeystoreStatus(tallowfinch::state::KeystorePending{0}));
  world->set_now(70000);
  world->change([&] { world->answer = LoadResult(some_keys); });
  world->wait([&] { return world->threads_ended.count("tf-keystore") > 0; });
  EXPECT_EQ(gate->status_snapshot(), KeystoreStatus(tallowfinch::state::KeystoreReady{70000}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[tallowfinch] keystore_watchdog_not_started reason=Resource temporarily unavailable\n");
}

// Only the prefix is compared, except that an empty expected prefix, which would match anything,
// requires the whole message to be empty.
TEST(GateMessage, Table) {
  struct Case {
    KeystoreStatus status;
    std::string starts_with;
  } cases[] = {
      {tallowfinch::state::KeystoreNotStarted{}, ""},
      {tallowfinch::state::KeystoreReady{5}, ""},
      {tallowfinch::state::KeystorePending{0}, "Reading this Mac's identity from the keychain."},
      {tallowfinch::state::keystore_blocked_status(15999), "Waiting 15s for macOS"},
      {tallowfinch::state::keystore_blocked_status(999), "Waiting 0s for macOS"},
      {tallowfinch::state::KeystoreFailed{1, "invalid stored keys"},
       "This Mac's identity could not be read from the keychain (invalid stored keys). Contribution stays off"},
  };
  for (const auto& c : cases) {
    std::string message = keystore_status_message(c.status);
    EXPECT_EQ(message.substr(0, c.starts_with.size()), c.starts_with);
    if (c.starts_with.empty()) {
      EXPECT_EQ(message, "");
    }
  }
}

// The sleep callbacks advance fake_now, so the budget is spent on the test's clock and the number
// of sleeps shows how long the poll ran.
TEST(WaitForNodeKeys, PollsUntilKeysArriveTheReadEndsOrTheBudgetPasses) {
  using namespace std::chrono_literals;
  auto start = std::chrono::steady_clock::now();
  auto fake_now = start;
  auto now = [&] { return fake_now; };
  int sleeps = 0;

  KeystoreGate with_keys;
  with_keys.store_keys(some_keys);
  // Keys already stored are returned without a single sleep, even with a zero budget.
  EXPECT_EQ(wait_for_node_keys(with_keys, 0ms, now, [&](auto) { ++sleeps; }), some_keys);
  EXPECT_EQ(sleeps, 0);

  KeystoreGate empty;
  EXPECT_FALSE(wait_for_node_keys(empty, 0ms, now, [&](auto) { ++sleeps; }).has_value());
  EXPECT_EQ(sleeps, 0);

  KeystoreGate failed;
  failed.store_status(tallowfinch::state::KeystoreFailed{1, "x"});
  // A failed read returns nothing at once, despite the 120 s budget.
  EXPECT_FALSE(wait_for_node_keys(failed, 120s, now, [&](auto) { ++sleeps; }).has_value());
  EXPECT_EQ(sleeps, 0);

  KeystoreGate blocked;
  blocked.store_status(tallowfinch::state::keystore_blocked_status(15000));
  // Polls in 100 ms steps; the keys arrive during the third sleep and are returned after it.
  auto keys = wait_for_node_keys(blocked, 120s, now, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 100ms);
    fake_now += d;
    if (++sleeps == 3) blocked.store_keys(some_keys);
  });
  EXPECT_EQ(keys, some_keys);
  EXPECT_EQ(sleeps, 3);

  KeystoreGate never;
  never.store_status(tallowfinch::state::KeystorePending{0});
  sleeps = 0;
  EXPECT_FALSE(wait_for_node_keys(never, 1s, now, [&](std::chrono::milliseconds d) {
                 fake_now += d;
                 ++sleeps;
               }).has_value());
  // Pending with a 1 s budget: ten 100 ms sleeps use up the budget, and then it gives up.
  EXPECT_EQ(sleeps, 10);
}

}  // namespace
}  // namespace tallowfinch::mesh
