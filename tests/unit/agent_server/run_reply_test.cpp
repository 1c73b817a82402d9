// The "/v1/run" answer to each job outcome and the receipt envelope.

#include <gtest/gtest.h>

#include "nightweave_core/agent_server/run_reply.hpp"
#include "nightweave_core/crypto/node_keys.hpp"

namespace {

namespace as = nightweave_core::agent_server;
using nightweave_core::agent::RunError;
using Kind = nightweave_core::agent::RunError::Kind;

// Each RunError kind maps to a fixed HTTP status; the detail is either a bare string or an object
// holding a snake_case code and a message.
TEST(AgentRunReply, EachFailureHasItsStatusAndDetail) {
  struct Case {
    RunError error;
    unsigned status;
    std::string body;
  };
  // For OptionRejected, the code and message come from the attached option error. The reply's
  // message is that code, a colon and a space, then the error's own text.
  RunError rejected = RunError::of(Kind::OptionRejected);
  rejected.option =
      nightweave_core::inference::OptionRejectedError{"num_ctx_exceeds_limit", "num_ctx 9000 exceeds model limit 8192"};
  // ModelNotAllowlisted prefixes "model not allowlisted: " to the model name. TrustDenied and
  // SandboxBlocked pass their text through as the message. NodeBusy and OllamaUnavailable drop
  // their text for a fixed detail.
  const Case cases[] = {
      {RunError::of(Kind::DecryptionFailed), 400, R"({"detail":"decryption failed"})"},
      {RunError::of(Kind::NodeKilled), 503, R"({"detail":"node killed"})"},
      {rejected, 422,
       R"({"detail":{"code":"num_ctx_exceeds_limit","message":"num_ctx_exceeds_limit: num_ctx 9000 exceeds model limit 8192"}})"},
      {RunError::of(Kind::ModelNotAllowlisted, "mystery:70b"), 403,
       R"({"detail":{"code":"model_not_allowlisted","message":"model not allowlisted: mystery:70b"}})"},
      {RunError::of(Kind::TrustDenied, "trust_domain_denied"), 403,
       R"({"detail":{"code":"trust_denied","message":"trust_domain_denied"}})"},
      {RunError::of(Kind::SandboxBlocked, "cap exceeded: max_context_tokens"), 403,
       R"({"detail":{"code":"sandbox_blocked","message":"cap exceeded: max_context_tokens"}})"},
      // No descriptor for the job's runtime connection: the node is short, as when every slot is taken.
      {RunError::of(Kind::NodeBusy, "resource cap exceeded: no descriptor for the runtime connection"), 503,
       R"({"detail":"node busy"})"},
      // The runtime's own text stays on the node.
      {RunError::of(Kind::OllamaUnavailable, "error sending request for url (http://127.0.0.1:1/api/generate)"), 500,
       R"({"detail":"ollama unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nightweave_core::agent::run_error_name(c.error.kind));
    // tf::err makes the failing side of the outcome that run_outcome_reply takes; a signed receipt
    // is the success side, as in the next test.
    const as::Reply reply = as::run_outcome_reply(tf::err(c.error));
    EXPECT_EQ(reply.status, c.status);
    // Failures are sent as JSON too, not only receipts.
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, c.body);
  }
}

// receipt_to_json leaves out content_hash and sealed_output_b64 when they are unset rather than
// writing them as null.
TEST(AgentRunReply, ReceiptEnvelopeCarriesTheOptionalMembersOnlyWhenPresent) {
  auto key = nightweave_core::crypto::NodeKeys::generate().signing_key().value();
  nightweave_core::receipts::JobReceipt receipt;
  receipt.job_id = "job-1";
  auto signed_receipt = nightweave_core::receipts::sign_receipt(key, receipt);

  // The hash is cleared after signing so that neither optional member is present; the signature
  // stays as it was signed.
  signed_receipt.content_hash.reset();
  tf::json::Value bare = as::receipt_to_json(signed_receipt);
  EXPECT_FALSE(bare.contains("content_hash"));
  EXPECT_FALSE(bare.contains("sealed_output_b64"));
  EXPECT_EQ(bare["signature"], signed_receipt.signature);
  EXPECT_EQ(bare["signer_pub"], signed_receipt.signer_pub);
  EXPECT_EQ(bare["job_id"], "job-1");

  // Both members are set after signing, and the 200 reply then carries them verbatim.
  signed_receipt.content_hash = "abc";
  signed_receipt.sealed_output_b64 = "c2VhbGVk";
  const as::Reply reply = as::run_outcome_reply(signed_receipt);
  EXPECT_EQ(reply.status, 200u);
  const auto full = tf::json::parse(reply.body).value();
  EXPECT_EQ(full["content_hash"], "abc");
  EXPECT_EQ(full["sealed_output_b64"], "c2VhbGVk");
  // Members in byte order of their keys, compact.
  EXPECT_EQ(reply.body.front(), '{');
  // "applied_options" sorts before "attempt_id" ('p' < 't'), and "sealed_output_b64" before
  // "signature" ('e' < 'i'), so these checks show byte order of keys, not insertion order.
  EXPECT_LT(reply.body.find("\"applied_options\""), reply.body.find("\"attempt_id\""));
  EXPECT_LT(reply.body.find("\"sealed_output_b64\""), reply.body.find("\"signature\""));
  // No ": " anywhere means no space follows a colon, so the body is written compact.
  EXPECT_EQ(reply.body.find(": "), std::string::npos);
}

}  // namespace
