#pragma once
// The "/v1/run" route: the body is decoded, the agent's configuration copied, the backend flag
// tested, the job counted in flight, and the job executed with a copy of the allowlist; the
// outcome becomes the HTTP answer.

#include <memory>
#include <optional>
#include <string>

#include "nightweave_core/agent/executor.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "nightweave_core/agent_server/run_reply.hpp"

namespace nightweave_core::agent_server {

class AgentRunRoute final : public RunRoute {
 public:
  explicit AgentRunRoute(std::shared_ptr<AgentState> state) : state_(std::move(state)) {}

  // 415 for a content type that is not JSON; the body is then not read.
  std::optional<Reply> before_body(const RunHead& head) const override;
  Reply run(const RunHead& head, tf::Result<std::string, BodyReadError> body) override;

 private:
  std::shared_ptr<AgentState> state_;
};

}  // namespace nightweave_core::agent_server
