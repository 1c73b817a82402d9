#pragma once
// The job executor: one sealed job from its run request to the signed receipt with the output
// sealed to the caller. execute_job blocks its caller (the agent server runs it on its blocking
// pool) for as long as the job takes: the inference (run_job), then the runtime facts for the
// model's identity, the sealed output, the receipt and its signature, the chain and the credit.

#include <cstdint>
#include <string_view>

#include "nightweave_core/agent/job_run.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/receipts/receipt.hpp"

namespace nightweave_core::agent {

// The text of NodeBusy when the job's answer could not be made for want of memory.
inline constexpr std::string_view kNoMemoryForAnswerText = "no memory for the answer";

// The signed receipt with its sealed output, or the first failure. A job that fails changes
// nothing in the node runtime, nor does one cancelled before it is booked (NodeKilled); one that
// succeeds has its output sealed first, then is chained (its content hash becomes the next parent)
// and credited. With the environment's make_answer, the answer is made before the chain and the
// credit; one that cannot be made is NodeBusy, nothing booked.
tf::Result<receipts::SignedReceipt, RunError> execute_job(const AgentConfig& agent, NodeRuntime& runtime,
                                                          const RunRequest& request, const JobEnvironment& environment);

}  // namespace nightweave_core::agent
