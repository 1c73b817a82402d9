/*
 * Handles the run endpoint in two stages. before_body refuses a non-JSON Content-Type before the
 * body is read. admit turns the read body into a job, or into a rejection reply for read failures,
 * decode errors or an unhealthy backend. The job runs later with a cancel flag: it copies the
 * config and allowlist, counts itself in flight, wires a per-job environment and passes it to
 * execute_job. The outcome then becomes the reply.
 */
#include "nightweave_core/agent_server/run_route.hpp"

#include <optional>

#include "nightweave_core/agent/run_request.hpp"
#include "tf/diag.hpp"
#include "tf/http.hpp"

namespace nightweave_core::agent_server {
namespace {

Reply rejection_reply(const agent::BodyRejection& rejection) {
  return Reply{rejection.status, std::string(agent::body_rejection_content_type), rejection.message};
}

}  // namespace

AgentRunRoute::AgentRunRoute(std::shared_ptr<AgentState> state, RunRouteFaults faults)
    : state_(std::move(state)), faults_(std::move(faults)) {
  auto derived =
      state_->read_config([](const agent::AgentConfig& c) { return crypto::box_public_key(c.box_secret.view()); });
  // Only a successful derivation fills own_box_public_; jobs pass on whatever it holds through
  // get().
  if (derived) own_box_public_ = std::make_shared<const crypto::Bytes>(std::move(*derived));
}

std::optional<Reply> AgentRunRoute::before_body(const RunHead& head) const {
  if (agent::is_json_content_type(head.content_type)) return std::nullopt;
  return rejection_reply(agent::unsupported_media_type());
}

tf::Result<RunJob, Reply> AgentRunRoute::admit(const RunHead&, tf::Result<std::string, BodyReadError> body) {
  if (!body) {
    // A too-large body gets 413; any other read failure gets 400 with the reader's message.
    return tf::err(rejection_reply(body.error().too_large ? agent::body_too_large()
                                                          : agent::body_read_failed(body.error().message)));
  }
  auto request = agent::decode_run_request_body(*body);
  if (!request) return tf::err(rejection_reply(request.error()));
  // A missing backend flag counts as unhealthy, the same as a false one.
  const bool backend_ok =
      state_->read_config([](const agent::AgentConfig& c) { return c.backend_ok && c.backend_ok->get(); });
  if (!backend_ok) return tf::err(detail_reply(503, "node unhealthy"));

  // Everything is captured by value, so the job holds its own references to state and keeps
  // working after admit returns.
  return RunJob([state = state_, own_box_public = own_box_public_, answer_fault = faults_.answer,
                 busy_line = busy_line_, request = std::move(*request)](const std::atomic<bool>& cancelled) {
    // Config and allowlist are taken as local copies at start, so changes made while the job runs
    // do not reach it.
    const agent::AgentConfig config = state->config_copy();
    agent::NodeRuntime& runtime = state->runtime();
    runtime.job_started();
    // The job leaves the in-flight count however it ends.
    struct Finished {
      agent::NodeRuntime& runtime;
      ~Finished() { runtime.job_finished(); }
    } finished{runtime};
    const model_manager::allowlist::ModelManifest allowlist = state->allowlist_copy();
    agent::JobEnvironment environment;
    environment.sandbox = state->sandbox().get();
    environment.allowlist = &allowlist;
    environment.cancelled = &cancelled;
    environment.own_box_public = own_box_public.get();
    environment.heartbeats = state->heartbeats();
    // A client of the job's own: its exchanges with the runtime go over a connection made for this
    // job and closed with it, so no reply written for another job can reach it (runtime_client.hpp).
    tf::http::Client runtime_client;
    environment.runtime_client = &runtime_client;
    std::optional<Reply> answer;
    // Every exception is caught, so a failed reply build (fault hook or allocation) returns false
    // to execute_job instead of throwing through it.
    environment.make_answer = [&answer, &answer_fault](const receipts::SignedReceipt& receipt) noexcept {
      try {
        if (answer_fault) answer_fault();
        answer.emplace(receipt_reply(receipt));
        return true;
      } catch (...) {
        return false;
      }
    };
    const auto outcome = agent::execute_job(config, runtime, request, environment);
    // The prebuilt answer is used only on success; if make_answer failed, run_outcome_reply builds
    // the receipt reply again.
    if (outcome && answer) return std::move(*answer);
    // Busy refusals are logged with their text, which the reply itself does not carry.
    if (!outcome && outcome.error().kind == agent::RunError::Kind::NodeBusy) {
      busy_line->log("agent server: a job could not be run ({}): refused as node busy", outcome.error().text);
    }
    return run_outcome_reply(outcome);
  });
}

}  // namespace nightweave_core::agent_server
