/*
 * Starts the agent's HTTP server. It records the installed models on the runtime, builds the
 * sandbox and the model allowlist, and gathers them with the config into one shared AgentState.
 * The health routes, the run route and the end-of-serving note each hold that state. The transport
 * then starts on the given port, and the server's start result carries the transport, its bound
 * port and the state.
 */
#include "nightweave_core/agent_server/server.hpp"

#include "nightweave_core/agent_server/health_routes.hpp"
#include "nightweave_core/agent_server/run_route.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/sandbox/sandbox.hpp"

namespace nightweave_core::agent_server {

tf::Result<AgentServerStart, std::error_code> start_agent_server(agent::AgentConfig config,
                                                                 std::shared_ptr<agent::NodeRuntime> runtime,
                                                                 const std::vector<std::string>& allowed_models,
                                                                 std::uint16_t port, TransportLimits limits,
                                                                 TransportFaults faults) {
  runtime->set_models(model_manager::download::agent_list_installed_models(config.ollama_url));
  auto sandbox = sandbox::platform_sandbox(sandbox::caps_for_runtime(config.ollama_url));
  auto allowlist = model_manager::download::manifest_from_models(allowed_models);
  auto state = std::make_shared<AgentState>(std::move(runtime), std::move(sandbox), std::move(allowlist),
                                            std::move(config), limits.max_jobs_in_flight);

  Routes routes;
  routes.health = [state] { return health_reply(*state); };
  routes.v1_health = [state] { return v1_health_reply(*state); };
  routes.run = std::make_shared<AgentRunRoute>(state);
  // An agent whose serving loop has failed no longer serves: its backend flag (the node worker's
  // own) says so, and a job still running ends as the node's stop ends it.
  routes.serving_ended = [state] {
    state->read_config([](const agent::AgentConfig& c) {
      if (c.backend_ok) c.backend_ok->set(false);
    });
  };
  // Port 0 binds loopback only; any other port binds every address.
  const auto address = port == 0 ? BindAddress::loopback : BindAddress::any;
  auto transport = HttpTransport::start(address, port, std::move(routes), limits, {}, std::move(faults));
  // If the transport cannot start, its error is returned and the state built here is dropped with
  // it.
  if (!transport) return tf::err(transport.error());
  // With port 0 the system picks the port, so the one actually bound is read back from the
  // transport.
  const std::uint16_t bound = (*transport)->port();
  return AgentServerStart{std::move(*transport), bound, std::move(state)};
}

}  // namespace nightweave_core::agent_server
