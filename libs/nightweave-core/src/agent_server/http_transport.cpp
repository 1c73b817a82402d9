/*
 * Builds and starts the agent's HTTP transport. The constructor stores the routes, limits and
 * fault hooks and sizes a worker pool from the job limit. start binds the address and then runs
 * the transport, returning the first error that either step gives.
 */
#include "nightweave_core/agent_server/http_transport.hpp"

#include <utility>

#include "transport/transport.hpp"

namespace nightweave_core::agent_server {
namespace transport {

Transport::Transport(Routes routes, TransportLimits limits, ThreadStarter start_thread, TransportFaults faults)
    : routes_(std::move(routes)),
      limits_(limits),
      faults_(std::move(faults)),
      start_thread_(starter_or_std(std::move(start_thread))),
      pool_(limits.max_jobs_in_flight == 0 ? 1 : limits.max_jobs_in_flight, start_thread_),
      work_(net::make_work_guard(ioc_)) {}

}  // namespace transport

tf::Result<std::shared_ptr<HttpTransport>, std::error_code> HttpTransport::start(BindAddress address,
                                                                                 std::uint16_t port, Routes routes,
                                                                                 TransportLimits limits,
                                                                                 ThreadStarter start_thread,
                                                                                 TransportFaults faults) {
  auto transport =
      std::make_shared<transport::Transport>(std::move(routes), limits, std::move(start_thread), std::move(faults));
  // bind must succeed before run; on either failure the transport is dropped and only the error
  // code goes back.
  auto bound = transport->bind(address, port);
  if (!bound) return tf::err(bound.error());
  auto running = transport->run();
  if (!running) return tf::err(running.error());
  return std::shared_ptr<HttpTransport>(transport);
}

}  // namespace nightweave_core::agent_server
