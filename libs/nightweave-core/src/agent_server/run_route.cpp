#include "nightweave_core/agent_server/run_route.hpp"

#include "nightweave_core/agent/run_request.hpp"

namespace nightweave_core::agent_server {
namespace {

Reply rejection_reply(const agent::BodyRejection& rejection) {
  return Reply{rejection.status, std::string(agent::body_rejection_content_type), rejection.message};
}

}  // namespace

std::optional<Reply> AgentRunRoute::before_body(const RunHead& head) const {
  if (agent::is_json_content_type(head.content_type)) return std::nullopt;
  return rejection_reply(agent::unsupported_media_type());
}

Reply AgentRunRoute::run(const RunHead&, tf::Result<std::string, BodyReadError> body) {
  if (!body) {
    return rejection_reply(body.error().too_large ? agent::body_too_large()
                                                  : agent::body_read_failed(body.error().message));
  }
  auto request = agent::decode_run_request_body(*body);
  if (!request) return rejection_reply(request.error());

  const AgentConfig config = state_->config_copy();
  if (!config.backend_ok || !config.backend_ok->get()) return detail_reply(503, "node unhealthy");

  agent::NodeRuntime& runtime = state_->runtime();
  runtime.job_started();
  // The job leaves the in-flight count however it ends.
  struct Finished {
    agent::NodeRuntime& runtime;
    ~Finished() { runtime.job_finished(); }
  } finished{runtime};
  const model_allowlist::ModelManifest allowlist = state_->allowlist_copy();
  agent::JobEnvironment environment;
  environment.sandbox = state_->sandbox().get();
  environment.allowlist = &allowlist;
  return run_outcome_reply(agent::execute_job(config, runtime, *request, environment));
}

}  // namespace nightweave_core::agent_server
