// A caller that goes while its job runs: the agent watches the job's connection, and a reset
// cancels the job (its runtime request ends, nothing is booked, the next job chains to the last
// delivered receipt); a caller that only half-closes after its request still gets its answer.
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
    auto res = post_run(harness->url("/v1/run"),
                        run_request_body(job_id, payload("delivered " + job_id), keys.box_public, caller));
    EXPECT_TRUE(res.ok() && res->status == 200) << (res.ok() ? res->body : res.error().message);
    if (!res.ok()) return {};
    auto checked = check_receipt(res->body, keys.sign_public, caller);
    EXPECT_TRUE(checked.signature_valid);
    EXPECT_EQ(checked.receipt["parent_receipt_hash"], parent);
    return checked.recomputed_hash;
  }
};

TEST_F(AgentCallerGone, AResetCancelsTheJobAndAHalfCloseStillGetsItsAnswer) {
  struct Case {
    std::string name;
    bool reset;  // else the caller shuts its sending side and reads on
  };
  std::string last = delivered("job-first", "");
  for (const Case& c : {Case{"reset", true}, Case{"half-close", false}}) {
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
    // The runtime holds the job's inference: the job is running.
    ASSERT_TRUE(runtime.wait_for_generate_requests(asked + 1));
    EXPECT_EQ(v1_health()["inflight_count"], 1);

    if (c.reset) {
      const linger reset{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      fd.reset();
      // The job ends while the runtime still holds its request: the request was cut off.
      EXPECT_TRUE(tf::testing::eventually([&] { return v1_health()["inflight_count"] == 0; }));
      runtime.release_generate();
      EXPECT_EQ(v1_health()["receipts_written"], receipts_before);
    } else {
      ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
      runtime.release_generate();
      set_timeouts(fd.get(), 30s);
      const std::string raw = read_to_close(fd.get());
      const Answer answer = parse_answer(raw);
      ASSERT_EQ(answer.status, 200) << raw.substr(0, 200);
      auto checked = check_receipt(answer.body, keys.sign_public, caller);
      EXPECT_TRUE(checked.signature_valid);
      EXPECT_EQ(checked.output, "the caller " + c.name);
      EXPECT_EQ(checked.receipt["parent_receipt_hash"], last);
      last = checked.recomputed_hash;
      EXPECT_EQ(v1_health()["receipts_written"], receipts_before + 1);
    }
    EXPECT_EQ(v1_health()["inflight_count"], 0);
    // The next job chains to the last receipt that was delivered.
    last = delivered("job-after-" + c.name, last);
  }
}

}  // namespace
