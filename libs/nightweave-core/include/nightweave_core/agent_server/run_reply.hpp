#pragma once
// The "/v1/run" answer to a job's outcome: the signed receipt, or the status and detail of the
// failure. Every body is written by the canonical JSON writer.

#include "nightweave_core/agent/job_run.hpp"
#include "nightweave_core/agent_server/http_transport.hpp"
#include "nightweave_core/receipts/receipt.hpp"
#include "tf/json.hpp"
#include "tf/result.hpp"

namespace nightweave_core::agent_server {

// The receipt's members, then "signature" and "signer_pub", and "content_hash" and
// "sealed_output_b64" when present.
tf::json::Value receipt_to_json(const receipts::SignedReceipt& receipt);

// 200 with the receipt.
Reply receipt_reply(const receipts::SignedReceipt& receipt);

// 200 with the receipt, or the failure's status and detail. An unavailable runtime's own text is
// never sent.
Reply run_outcome_reply(const tf::Result<receipts::SignedReceipt, agent::RunError>& outcome);

// {"detail": text} with the status.
Reply detail_reply(unsigned status, std::string text);

}  // namespace nightweave_core::agent_server
