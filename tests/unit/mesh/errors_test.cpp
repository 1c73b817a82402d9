// The membership flows' error: a lower layer's failure reaches the page in its own words, and a
// join that throws answers every caller that shares its run.
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/errors.hpp"
#include "mesh/errors.hpp"
#include "mesh/join.hpp"
#include "nightweave_core/crypto/sealing.hpp"
#include "nightweave_core/keystore/key_store.hpp"
#include "nightweave_core/mesh.hpp"
#include "nightweave_core/vane.hpp"
#include "state/errors.hpp"

namespace tallowfinch::mesh {
namespace {

TEST(MeshErrors, LowerLayersKeepTheirOwnTexts) {
  namespace nc = nightweave_core;
  const nc::vane::VaneError refused{nc::vane::VaneError::Kind::refusal, "status 403 Forbidden: {}"};
  const auto locked = nc::keystore::KeyStoreError::unavailable("the secret store is locked");
  const auth::AuthError expired(auth::AuthError::Kind::session_expired);
  const state::StoreError unwritable(state::StoreError::Kind::cannot_write, "/home/u/settings.json", "No space left");
  struct Case {
    MeshError error;
    MeshError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {MeshError(refused), MeshError::Kind::registration_failed, refused.display()},
      {MeshError(locked), MeshError::Kind::keys_not_stored, locked.display()},
      {MeshError(expired), MeshError::Kind::session_not_refreshed, expired.display()},
      {MeshError(unwritable), MeshError::Kind::settings_not_saved, unwritable.display()},
      {MeshError(nc::mesh::MeshGuardError::response_invalid), MeshError::Kind::node_list, "mesh response invalid"},
      {MeshError(nc::crypto::CryptoError::InvalidKeyLength), MeshError::Kind::signing_key_unusable,
       std::string(nc::crypto::display_text(nc::crypto::CryptoError::InvalidKeyLength))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// The first caller's join is held inside the run; a second caller arrives, then the join throws:
// both hear what it threw, and the gate takes the next join.
TEST(JoinGateRuns, AJoinThatThrowsAnswersEveryCallerAndFreesTheGate) {
  JoinGate gate;
  std::promise<void> entered;
  std::promise<void> release;
  auto held_join = [&]() -> JoinResult {
    entered.set_value();
    release.get_future().wait();
    throw std::runtime_error("the agent's runtime went away");
  };
  std::thread first([&] {
    const JoinResult r = gate.run(held_join);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MeshError::Kind::join_interrupted);
    EXPECT_EQ(r.error().display(), "the agent's runtime went away");
  });
  entered.get_future().wait();

  std::optional<JoinResult> waiter;
  bool second_join_ran = false;
  gate.run(
      [&]() -> JoinResult {
        second_join_ran = true;
        return std::string("node-2");
      },
      [&](const JoinResult& r) { waiter = r; });
  EXPECT_FALSE(waiter);  // kept until the run under way ends

  release.set_value();
  first.join();
  EXPECT_FALSE(second_join_ran);
  ASSERT_TRUE(waiter);
  ASSERT_FALSE(*waiter);
  EXPECT_EQ(waiter->error().display(), "the agent's runtime went away");

  const JoinResult next = gate.run([]() -> JoinResult { return std::string("node-3"); });
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "node-3");
}

// A join that throws something other than a std::exception, with a first caller whose answer
// throws too: the waiting caller is still answered, the first caller's exception goes on to it,
// and the gate takes the next join.
TEST(JoinGateRuns, ANonStandardThrowAndAThrowingAnswerStillFreeTheGate) {
  JoinGate gate;
  std::promise<void> entered;
  std::promise<void> release;
  std::optional<JoinResult> waiter;
  bool rethrown = false;
  std::thread first([&] {
    try {
      gate.run(
          [&]() -> JoinResult {
            entered.set_value();
            release.get_future().wait();
            throw 42;
          },
          [](const JoinResult&) { throw std::logic_error("the page went away"); });
    } catch (const std::logic_error&) {
      rethrown = true;
    }
  });
  entered.get_future().wait();
  gate.run([]() -> JoinResult { return std::string("never run"); }, [&](const JoinResult& r) { waiter = r; });
  release.set_value();
  first.join();

  EXPECT_TRUE(rethrown);
  ASSERT_TRUE(waiter);
  ASSERT_FALSE(*waiter);
  EXPECT_EQ(waiter->error().kind(), MeshError::Kind::join_interrupted);
  EXPECT_EQ(waiter->error().display(), "the join was interrupted");

  const JoinResult next = gate.run([]() -> JoinResult { return std::string("node-3"); });
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "node-3");
}

}  // namespace
}  // namespace tallowfinch::mesh
