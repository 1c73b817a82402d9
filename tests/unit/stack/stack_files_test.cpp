// The exact bytes of the stack's state files and how they are replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "stack/files.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::stack {
namespace {

using namespace std::chrono;

// Turns fractional seconds into a clock time point. Negative inputs give times before the epoch,
// which the tests below use to check that such times clamp to zero.
system_clock::time_point at(double secs) {
  return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(secs)));
}

// The collision file is compact JSON: the ports array has no spaces after commas. port_list_text
// is a separate form for display, joining with ", " and giving "[]" when the list is empty.
TEST(PortCollision, ExactText) {
  EXPECT_EQ(port_collision_text({9000}),
            "{\"ports\":[9000],\"message\":\"fixed loopback port(s) occupied by a foreign process \u2014 refusing "
            "to impersonate an old UI\"}");
  EXPECT_EQ(port_list_text({8901, 9000, 9100}), "[8901, 9000, 9100]");
  EXPECT_EQ(port_list_text({}), "[]");
}

// The fields come in a fixed order. occurred_at keeps milliseconds only when they are nonzero:
// 1765564043250 ms gives "1765564043.25", and a whole second gives no fraction. The component and
// build_identity values are the same for every state.
TEST(CompositionState, ExactText) {
  CompositionState starting{"RUNTIME_STARTING", "boot", true, "tf-1765564043"};
  EXPECT_EQ(composition_state_text(starting, system_clock::time_point(milliseconds(1765564043250))),
            "{\"schema_version\":1,\"composition_id\":\"tf-1765564043\",\"state\":\"RUNTIME_STARTING\","
            "\"occurred_at\":1765564043.25,\"component\":\"shell\",\"typed_reason\":\"boot\",\"retryable\":true,"
            "\"build_identity\":{\"app_version\":\"0.1.0\",\"engine\":\"tf-engine\"}}");
  CompositionState ready{"ENGINE_READY", "", false, "tf-7"};
  EXPECT_EQ(composition_state_text(ready, at(1765564044)),
            "{\"schema_version\":1,\"composition_id\":\"tf-7\",\"state\":\"ENGINE_READY\",\"occurred_at\":1765564044,"
            "\"component\":\"shell\",\"typed_reason\":\"\",\"retryable\":false,"
            "\"build_identity\":{\"app_version\":\"0.1.0\",\"engine\":\"tf-engine\"}}");
  // The three flags appear in the order scheduler, node, cockpit, each written as true or false.
  EXPECT_EQ(stack_not_ready_reason(true, false, true), "stack_not_ready:scheduler=true,node=false,cockpit=true");
}

// Times before the epoch, and the epoch itself, give "0". Microsecond precision survives to six
// digits. composition_id keeps whole seconds only, so 1765564043.9 gives "tf-1765564043" and -1
// gives "tf-0".
TEST(CompositionState, TimeForms) {
  EXPECT_EQ(unix_seconds_text(at(-5)), "0");
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{}), "0");
  EXPECT_EQ(unix_seconds_text(at(1765564043.5)), "1765564043.5");
  EXPECT_EQ(unix_seconds_text(system_clock::time_point(microseconds(1765564043123457))), "1765564043.123457");
  EXPECT_EQ(composition_id(at(1765564043.9)), "tf-1765564043");
  EXPECT_EQ(composition_id(at(-1)), "tf-0");
}

// Unlike occurred_at, updated_at is truncated to whole seconds, so .9 is dropped. A pre-epoch time
// again clamps to 0.
TEST(SleepWake, ExactText) {
  EXPECT_EQ(sleep_wake_text("running", at(1765564043.9), 0),
            "{\"state\":\"running\",\"updated_at\":1765564043,\"slept_seconds\":0}");
  EXPECT_EQ(sleep_wake_text("resuming", at(-3), 35), "{\"state\":\"resuming\",\"updated_at\":0,\"slept_seconds\":35}");
}

class SupportFolder : public ::testing::Test {
 protected:
  tf::testing::TempDir tmp_{"stack-files"};
  // Each writer must create the folders it needs, because dir_ itself does not exist yet.
  std::filesystem::path dir_ = tmp_.path() / "support";  // not made yet
  tf::testing::LogCapture log_;
};

// The second write replaces the first whole. The file has no trailing newline, the temporary is
// renamed away, and the mode is owner read/write only. Each successful write logs one line naming
// the new state and the target path.
TEST_F(SupportFolder, CompositionStateReplacedWithPrivateMode) {
  write_composition_state(dir_, {"RUNTIME_STARTING", "boot", true, "tf-1"});
  write_composition_state(dir_, {"DEGRADED", stack_not_ready_reason(true, false, true), true, "tf-1"});
  auto target = dir_ / "run" / "composition_state.json";
  std::string text = tf::testing::read_file(target);
  EXPECT_NE(text.find("\"state\":\"DEGRADED\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "composition_state.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log_.text(), "[tallowfinch] composition-state -> RUNTIME_STARTING (" + target.string() +
                             ")\n[tallowfinch] composition-state -> DEGRADED (" + target.string() + ")\n");
}

TEST_F(SupportFolder, CompositionStateWriteFailureLeavesNoTemporary) {
  // A folder in the target's place makes the rename fail (this also holds when running as root).
  std::filesystem::create_directories(dir_ / "run" / "composition_state.json" / "x");
  write_composition_state(dir_, {"RUNTIME_STARTING", "boot", true, "tf-1"});
  // The failure is logged once, as the OS message plus its error number. The write is not retried,
  // and no success line follows.
  EXPECT_EQ(log_.text(), "[tallowfinch] composition-state write failed: Is a directory (os error 21)\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "composition_state.json.tmp"));
}

// A plain file where run/ should be stops the write at folder creation, so the temporary is never
// made in either place.
TEST_F(SupportFolder, CompositionStateRunFolderBlocked) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "run") << "a file where the folder should be";
  write_composition_state(dir_, {"RUNTIME_STARTING", "boot", true, "tf-1"});
  EXPECT_EQ(log_.text(), "[tallowfinch] composition run dir create failed: Not a directory (os error 20)\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "composition_state.json.tmp"));
}

// These two files sit directly in the support folder, not in run/. Each write replaces the earlier
// content exactly, and neither writer logs anything on success.
TEST_F(SupportFolder, PortCollisionAndSleepWakeFiles) {
  write_port_collision(dir_, {8901, 9100});
  EXPECT_EQ(tf::testing::read_file(dir_ / "port_collision.json"), port_collision_text({8901, 9100}));
  write_port_collision(dir_, {9000});
  EXPECT_EQ(tf::testing::read_file(dir_ / "port_collision.json"), port_collision_text({9000}));

  write_sleep_wake_state(dir_, "resuming", 35);
  std::string text = tf::testing::read_file(dir_ / "sleep_wake.json");
  // Only a prefix check is possible here, because updated_at is the current time.
  EXPECT_EQ(text.rfind("{\"state\":\"resuming\",\"updated_at\":", 0), 0u);
  EXPECT_NE(text.find(",\"slept_seconds\":35}"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sleep_wake.json.tmp"));
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace tallowfinch::stack
