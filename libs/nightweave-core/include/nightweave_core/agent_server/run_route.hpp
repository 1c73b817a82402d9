#pragma once
// The "/v1/run" route. Admitted on the I/O thread: the body decoded and the backend flag tested.
// Run on the blocking pool: the agent's configuration copied, the job counted in flight and
// executed with a copy of the allowlist, cancellable by a stop; the outcome becomes the answer.
// A job's answer is made before its receipt is booked: a job that cannot get memory for its
// inference or its answer is refused as the node being busy (503 "node busy"), with a line, and
// books nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nightweave_core/agent/executor.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "nightweave_core/agent_server/run_reply.hpp"
#include "tf/diag.hpp"

namespace nightweave_core::agent_server {

// Fault points for tests; none is set in the agent.
struct RunRouteFaults {
  // On the job's thread, as its answer is made from its signed receipt: a failure to make it.
  std::function<void()> answer;
};

class AgentRunRoute final : public RunRoute {
 public:
  explicit AgentRunRoute(std::shared_ptr<AgentState> state, RunRouteFaults faults = {});

  // 415 for a content type that is not JSON; the body is then not read.
  std::optional<Reply> before_body(const RunHead& head) const override;
  // The body refusals (413, 400, 422), then 503 "node unhealthy" with the backend flag off.
  tf::Result<RunJob, Reply> admit(const RunHead& head, tf::Result<std::string, BodyReadError> body) override;

 private:
  std::shared_ptr<AgentState> state_;
  // The node's box public key, derived once: the box secret does not change while serving. Empty
  // when it could not be derived; each job then derives it itself.
  std::shared_ptr<const crypto::Bytes> own_box_public_;
  RunRouteFaults faults_;
  // Refusals for want of memory come in crowds: said at most about once a second.
  std::shared_ptr<tf::diag::Throttle> busy_line_ = std::make_shared<tf::diag::Throttle>();
};

}  // namespace nightweave_core::agent_server
