#include "nightweave_core/agent/executor.hpp"

#include <optional>
#include <string>

#include "nightweave_core/agent/model_identity.hpp"
#include "nightweave_core/crypto/sealing.hpp"
#include "tf/encoding.hpp"
#include "tf/sha256.hpp"

namespace nightweave_core::agent {

tf::Result<receipts::SignedReceipt, RunError> execute_job(const AgentConfig& agent, NodeRuntime& runtime,
                                                          const RunRequest& request,
                                                          const JobEnvironment& environment) {
  auto ran = run_job(agent, request, environment);
  if (!ran) return tf::err(std::move(ran.error()));
  RanJob& job = *ran;

  // Accounted.
  std::string output;
  if (job.result.is_object()) {
    if (auto it = job.result.find("response"); it != job.result.end() && it->is_string())
      output = it->get<std::string>();
  }
  const std::int32_t input_tokens = word_tokens(job.prompt);
  const std::int32_t output_tokens = output_tokens_of(job.result);
  const std::string model_class = receipts::model_class_for(job.model);
  const std::int32_t cost_cents = receipts::compute_cost_cents(model_class, input_tokens, output_tokens);
  const std::string finished = receipts::now_iso();
  if (job_cancelled(environment)) return tf::err(RunError::of(RunError::Kind::NodeKilled));
  // Every fact query is cut off by the job's cancel flag. On the job's client every fact reply is
  // checked for its kind (runtime_client.hpp): a runtime out of step with the job's exchanges
  // refuses the job, while a query that fails or runs out of time only leaves its fact empty.
  auto gathered = [&]() -> tf::Result<RuntimeFacts, std::string> {
    if (environment.runtime_client == nullptr) {
      return query_runtime_facts(agent.ollama_url, job.model, environment.cancelled, agent.fact_limits);
    }
    return fenced_runtime_facts(agent.ollama_url, job.model, *environment.runtime_client, environment.cancelled,
                                agent.fact_limits);
  }();
  if (job_cancelled(environment)) return tf::err(RunError::of(RunError::Kind::NodeKilled));
  if (!gathered) return tf::err(RunError::of(RunError::Kind::RuntimeOutOfStep, std::move(gathered.error())));
  std::optional<RuntimeFacts> facts = std::move(*gathered);
  if (facts->empty()) facts.reset();

  // Sealed before anything is booked: a job whose answer cannot be delivered leaves no trace.
  auto sealed = crypto::seal(tf::as_bytes(output), job.caller_key);
  if (!sealed) return tf::err(RunError::of(RunError::Kind::DecryptionFailed));
  if (job_cancelled(environment)) return tf::err(RunError::of(RunError::Kind::NodeKilled));
  const std::string parent = runtime.take_parent_hash(request.parent_output_hash);

  receipts::JobReceipt receipt;
  receipt.job_id = request.job_id;
  receipt.attempt_id = request.attempt_id;
  receipt.input_hash = tf::sha256_hex(job.input);
  receipt.output_hash = tf::sha256_hex(tf::as_bytes(output));
  receipt.node_id = request.node_pseudonym.value_or(agent.node_id);
  receipt.model_id = job.model;
  receipt.model_class = model_class;
  receipt.started = job.started;
  receipt.finished = finished;
  receipt.cost = receipts::cost_from_cents(cost_cents);
  receipt.cost_cents = cost_cents;
  receipt.input_tokens = input_tokens;
  receipt.output_tokens = output_tokens;
  receipt.price_book_version = std::string(receipts::kPriceBookVersion);
  receipt.requested_options = inference::options_to_value(job.requested);
  receipt.applied_options = inference::options_to_value(job.applied);
  receipt.parent_receipt_hash = parent;
  receipt.receipt_schema_version = std::string(receipts::kReceiptSchemaVersion);
  receipt.model_identity = build_model_identity(job.model, agent.trust_class, job.applied, job.payload, facts);

  receipts::SignedReceipt signed_receipt = receipts::sign_receipt(agent.signing_key, std::move(receipt));
  signed_receipt.sealed_output_b64 = tf::base64_encode(sealed->first);
  // The answer too is made before anything is booked: a job that cannot get memory for it leaves
  // no trace.
  if (environment.make_answer && !environment.make_answer(signed_receipt)) {
    return tf::err(RunError::of(RunError::Kind::NodeBusy, std::string(kNoMemoryForAnswerText)));
  }
  // Chained and credited last, each text made before anything changes (record_receipt makes its
  // own first), so that a shortage of memory on the way books nothing rather than half.
  std::string hash = signed_receipt.content_hash.value_or("");
  runtime.record_receipt(cost_cents, output_tokens);
  runtime.set_last_receipt_hash(std::move(hash));
  return signed_receipt;
}

}  // namespace nightweave_core::agent
