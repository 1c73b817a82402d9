#pragma once
// Starting the agent server, and the helpers its starters share.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "tf/result.hpp"

namespace nightweave_core::agent_server {

struct AgentServerStart {
  std::shared_ptr<HttpTransport> serve_task;  // releasing it does not stop the server
  std::uint16_t port = 0;
  std::shared_ptr<AgentState> state;
};

// Lists the runtime's installed models into the node runtime, makes the sandbox aimed at the
// configured model runtime and the allowlist from the allowed models, then binds: 127.0.0.1 on an
// ephemeral port for port 0, otherwise 0.0.0.0 at the port. A bind failure is returned (word it
// with agent_bind_error_text); the model list has been replaced by then. Should serving end by a
// failure of its loop, the config's backend flag is set false.
tf::Result<AgentServerStart, std::error_code> start_agent_server(agent::AgentConfig config,
                                                                 std::shared_ptr<agent::NodeRuntime> runtime,
                                                                 const std::vector<std::string>& allowed_models,
                                                                 std::uint16_t port, TransportLimits limits = {},
                                                                 TransportFaults faults = {});

}  // namespace nightweave_core::agent_server
