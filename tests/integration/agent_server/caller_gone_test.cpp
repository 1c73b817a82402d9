// A caller that goes while its job runs: the agent watches the job's connection, and its leave
// cancels the job (its runtime request ends, nothing is booked, the next job chains to the last
// delivered receipt) however it goes: a reset, a close, or a half-close (with a reset after it or
// not: an end of stream is taken for a caller that has gone, so one that half-closes and reads on
// is not answered).
// The runtime stand-in holds the inference, so the caller acts while the job is surely running.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>

#include "agent_fixture.hpp"
#include "harness.hpp"
#include "raw_client.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/wait.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

using namespace std::chrono_literals;
using namespace agent_test;
using namespace agent_transport_test;
using namespace tf_fakes::job_client;

class AgentCallerGone : public AgentHarnessTest {
 protected:
  // A delivered job's receipt hash, checked to chain to `parent`.
  std::string delivered(const std::string& job_id, const std::string& parent) {
    const auto checked = deliver(*harness, keys, caller, job_id);
    EXPECT_EQ(checked.receipt["parent_receipt_hash"], parent);
    return checked.recomputed_hash;
  }
};

TEST_F(AgentCallerGone, ACallerThatGoesHoweverItGoesIsNotBooked) {
  enum class Leave {
    reset,                  // a reset
    close,                  // closes its socket: the end of its stream
    half_close,             // shuts its sending side and reads on
    half_close_then_reset,  // shuts its sending side, then resets
  };
  struct Case {
    std::string name;
    Leave leave;
  };
  std::string last = delivered("job-first", "");
  for (const Case& c : {Case{"reset", Leave::reset}, Case{"close", Leave::close}, Case{"half-close", Leave::half_close},
                        Case{"half-close-then-reset", Leave::half_close_then_reset}}) {
    SCOPED_TRACE(c.name);
    const int receipts_before = v1_health()["receipts_written"].get<int>();
    const std::size_t asked = runtime.requests("/api/generate").size();
    runtime.hold_generate();
    const std::string body =
        run_request_body("job-" + c.name, payload("the caller " + c.name), keys.box_public, caller);
    auto fd = tf::testing::connect_loopback(harness->port());
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(send_all(
        fd.get(), run_head("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n") + body));
    // The runtime holds the job's inference: the job is running, and the caller goes now.
    ASSERT_TRUE(runtime.wait_for_generate_requests(asked + 1));
    EXPECT_EQ(v1_health()["inflight_count"], 1);
    const linger reset{1, 0};
    if (c.leave == Leave::half_close || c.leave == Leave::half_close_then_reset) {
      ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
    }
    if (c.leave == Leave::reset || c.leave == Leave::half_close_then_reset) {
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (c.leave != Leave::half_close) fd.reset();

    // The job ends while the runtime still holds its request: the request was cut off.
    EXPECT_TRUE(tf::testing::eventually([&] { return v1_health()["inflight_count"] == 0; }));
    runtime.release_generate();
    if (fd.valid()) {
      // The caller that only shut its sending side is not answered either.
      set_timeouts(fd.get(), 30s);
      EXPECT_EQ(read_to_close(fd.get()), "");
    }
    // Nothing was receipted, chained or credited (the credit is booked with the receipt).
    EXPECT_EQ(v1_health()["receipts_written"], receipts_before);
    EXPECT_EQ(v1_health()["inflight_count"], 0);
    // The next job chains to the last receipt that was delivered.
    last = delivered("job-after-" + c.name, last);
  }
}

}  // namespace
