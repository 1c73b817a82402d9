/*
 * Turns a job's outcome into HTTP replies with canonical JSON bodies. A signed receipt becomes a
 * 200 carrying its signature fields. Each RunError kind maps to a fixed status with a plain detail
 * string or a coded {code, message} detail. Bodies are built in held values so that an allocation
 * failure partway through takes them apart.
 */
#include "nightweave_core/agent_server/run_reply.hpp"

#include "nightweave_core/receipts/canonical_json.hpp"

namespace nightweave_core::agent_server {
namespace {

using agent::RunError;
using Kind = agent::RunError::Kind;

Reply json_reply(unsigned status, const tf::json::Value& body) {
  return Reply::json(status, receipts::canonical_json(body));
}

// The detail stays held until its member is placed, then goes in with no allocation after it.
Reply detail(unsigned status, tf::json::Held value) {
  tf::json::Held body = tf::json::Value::object();  // taken apart if memory runs out on the way
  tf::json::put(*body, "detail", std::move(value));
  return json_reply(status, *body);
}

Reply detail(unsigned status, std::string text) { return detail(status, tf::json::Held(std::move(text))); }

// Body shape: {"detail": {"code": ..., "message": ...}}.
Reply coded_detail(unsigned status, std::string code, std::string message) {
  tf::json::Held inner = tf::json::Value::object();
  tf::json::put(*inner, "code", std::move(code));
  tf::json::put(*inner, "message", std::move(message));
  return detail(status, std::move(inner));
}

}  // namespace

Reply detail_reply(unsigned status, std::string text) { return detail(status, std::move(text)); }

// Optional fields are added only when present, so a receipt without a content hash has no
// content_hash key at all.
tf::json::Value receipt_to_json(const receipts::SignedReceipt& signed_receipt) {
  tf::json::Held held = receipts::receipt_to_value(signed_receipt.receipt);  // taken apart if memory runs out
  tf::json::Value& out = *held;
  tf::json::put(out, "signature", signed_receipt.signature);
  tf::json::put(out, "signer_pub", signed_receipt.signer_pub);
  if (signed_receipt.content_hash) tf::json::put(out, "content_hash", *signed_receipt.content_hash);
  if (signed_receipt.sealed_output_b64) tf::json::put(out, "sealed_output_b64", *signed_receipt.sealed_output_b64);
  return held.take();
}

Reply receipt_reply(const receipts::SignedReceipt& receipt) {
  const tf::json::Held body = receipt_to_json(receipt);
  return json_reply(200, *body);
}

Reply run_outcome_reply(const tf::Result<receipts::SignedReceipt, RunError>& outcome) {
  if (outcome) return receipt_reply(*outcome);
  const RunError& e = outcome.error();
  switch (e.kind) {
    case Kind::DecryptionFailed: return detail(400, "decryption failed");
    case Kind::NodeKilled: return detail(503, "node killed");
    case Kind::OptionRejected: {
      // The OptionRejected kind expects e.option to be set; its code and display text fill the
      // coded detail.
      const auto& rejected = *e.option;
      return coded_detail(422, rejected.code, rejected.display());
    }
    case Kind::ModelNotAllowlisted:
      return coded_detail(403, "model_not_allowlisted", "model not allowlisted: " + e.text);
    case Kind::TrustDenied: return coded_detail(403, "trust_denied", e.text);
    case Kind::SandboxBlocked: return coded_detail(403, "sandbox_blocked", e.text);
    // 502: the runtime answered, but out of step with the job's exchanges.
    case Kind::RuntimeOutOfStep: return detail(502, std::string(agent::kRuntimeOutOfStepText));
    case Kind::NodeBusy: return detail(503, "node busy");
    // Falls out of the switch to the generic 500 below.
    case Kind::OllamaUnavailable: break;
  }
  // The runtime's own text stays on the node.
  return detail(500, "ollama unavailable");
}

}  // namespace nightweave_core::agent_server
