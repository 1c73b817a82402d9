// The gate as the application starts it: a secret store that blocks and then answers, the keys in
// the in-memory settings, nothing written anywhere but the store's one item.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mesh/keystore_read.hpp"
#include "mesh/membership_deps.hpp"
#include "mesh/node_worker.hpp"
#include "nightweave_core/keystore/key_store.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf_fakes/secret_store.hpp"

namespace tallowfinch::mesh {
namespace {

namespace fs = std::filesystem;

// Records which named threads have ended and holds the watchdog in its sleep until the test
// releases it; shared through a shared_ptr because the threads are detached.
struct Threads {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> ended;
  bool watchdog_released = false;
};

TEST(GateInTheApp, BlockingStoreThenKeysInTheSettingsAndNothingSaved) {
  tf::testing::TempDir home_dir{"gate-home"};
  const std::string home = home_dir.path().string();
  tf::testing::ScopedEnv env;
  env.set("HOME", home);

  auto app = tallowfinch::state::app_state_new(nullptr);
  auto slots = std::make_shared<tallowfinch::state::RuntimeSlots>();
  auto secrets = std::make_shared<tf_fakes::MemorySecretStore>();
  // The store's find call blocks, so the read stays pending until release().
  secrets->behave(tf_fakes::Op::find, tf_fakes::Behaviour::block);
  auto t = std::make_shared<Threads>();
  tf::testing::LogCapture log;

  // The late-arrival worker runs on the read's own thread, through the executor it is given.
  const tallowfinch::core::Executor executor = tf::testing::inline_executor();
  auto gate = std::make_shared<KeystoreGate>();
  auto membership = std::make_shared<const MembershipDeps>(default_membership_deps(
      std::make_shared<tallowfinch::auth::SessionService>(tallowfinch::auth::default_auth_deps(executor)), gate,
      secrets));
  // Real dependencies from the application, except sleep and start_thread: the watchdog waits for
  // the test instead of a timer, and each thread's end is recorded.
  ReadDeps deps = app_read_deps({app, slots, membership, secrets, executor});
  deps.sleep_watchdog_cycle = [t] {
    std::unique_lock lock(t->m);
    t->cv.wait(lock, [&] { return t->watchdog_released; });
  };
  deps.start_thread = [t](std::string name, std::function<void()> body) -> tf::Status<std::string> {
    std::thread([t, name, body = std::move(body)] {
      body();
      {
        std::lock_guard lock(t->m);
        t->ended.insert(name);
      }
      t->cv.notify_all();
    }).detach();
    return tf::Unit{};
  };
  start_keystore_read(gate, deps);

  // Confirms that the read is inside the store's find call before the pending status and the empty
  // settings are checked.
  ASSERT_TRUE(secrets->wait_blocked(1));
  EXPECT_EQ(gate->status_snapshot(), KeystoreStatus(tallowfinch::state::KeystorePending{0}));
  EXPECT_FALSE(app->settings.snapshot().keys.has_value());

  secrets->release();
  {
    std::unique_lock lock(t->m);
    t->cv.wait(lock, [&] { return t->ended.count("tf-keystore") > 0; });
  }
  EXPECT_TRUE(std::holds_alternative<tallowfinch::state::KeystoreReady>(gate->status_snapshot()));
  auto keys = gate->node_keys();
  ASSERT_TRUE(keys.has_value());
  // The keys read are the ones in the in-memory settings, and the store's item holds their
  // serialized form.
  EXPECT_EQ(app->settings.snapshot().keys, keys);
  EXPECT_EQ(secrets->peek("nightweave", "node-keys-v1"),
            nightweave_core::keystore::write_stored_keys_json(nightweave_core::keystore::to_stored(*keys)));
  // No directory under the temporary HOME, so the read wrote no file.
  EXPECT_FALSE(fs::exists(fs::path(home) / ".nightweave"));

  {
    // The watchdog is freed only after the read has ended, so its cycle sees the final Ready
    // status.
    std::lock_guard lock(t->m);
    t->watchdog_released = true;
  }
  t->cv.notify_all();
  {
    std::unique_lock lock(t->m);
    t->cv.wait(lock, [&] { return t->ended.count("tf-keystore-watchdog") > 0; });
  }
  log.stop();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The third line shows that the late-arrival worker was started after the keys arrived.
  EXPECT_EQ(lines[2], "[tallowfinch] keystore_late_arrival_worker_started\n");
}

}  // namespace
}  // namespace tallowfinch::mesh
