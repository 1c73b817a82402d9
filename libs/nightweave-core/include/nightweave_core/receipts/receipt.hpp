#pragma once
// The receipt the node returns for every job it runs, its signed body, and the price of a job.
//
// The body is the canonical JSON of the receipt's fields (canonical_json.hpp). Its content hash is
// the lower-case hex SHA-256 of those bytes; its signature is Ed25519 over the same bytes. A
// verifier rebuilds the body from the fields it received, so whatever changes a field's value or
// form changes the hash and breaks the signature.
//
// Schema versions: a receipt whose receipt_schema_version, trimmed of white space, is empty or
// "1" has a body of the 17 fields job_id to parent_receipt_hash only, even when it carries a
// model identity. Any other version adds receipt_schema_version (untrimmed) and, when present,
// model_identity in its body form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nightweave_core/crypto/sealing.hpp"
#include "nightweave_core/receipts/model_identity.hpp"
#include "tf/json.hpp"

namespace nightweave_core::receipts {

inline constexpr std::string_view kPriceBookVersion = "2026.06.1";
inline constexpr std::string_view kReceiptSchemaVersion = "2";

struct JobReceipt {
  std::string job_id;
  std::int32_t attempt_id = 0;
  std::string input_hash;   // hex SHA-256 of the decrypted input
  std::string output_hash;  // hex SHA-256 of the output text
  std::string node_id;
  std::string model_id;
  std::string model_class;  // model_class_for(model_id)
  std::string started;      // now_iso form
  std::string finished;
  double cost = 0;  // dollars, cost_from_cents(cost_cents); must be finite
  std::int32_t cost_cents = 0;
  std::int32_t input_tokens = 0;
  std::int32_t output_tokens = 0;
  std::string price_book_version{kPriceBookVersion};
  tf::json::Value requested_options;
  tf::json::Value applied_options;
  std::string parent_receipt_hash;  // empty when there is no parent
  std::string receipt_schema_version{kReceiptSchemaVersion};
  std::optional<model_identity::ModelIdentity> model_identity;

  // The options are taken apart when the receipt goes (tf::json::take_apart): a job short of
  // memory can always let go of its receipt.
  JobReceipt() = default;
  JobReceipt(const JobReceipt&) = default;
  JobReceipt(JobReceipt&&) noexcept = default;
  JobReceipt& operator=(const JobReceipt&) = default;
  JobReceipt& operator=(JobReceipt&&) noexcept = default;
  ~JobReceipt() {
    tf::json::take_apart(requested_options);
    tf::json::take_apart(applied_options);
  }

  bool operator==(const JobReceipt&) const = default;
};

struct SignedReceipt {
  JobReceipt receipt;
  std::string signature;                         // Ed25519 over body_bytes, URL-safe base64 without padding (86 chars)
  std::string signer_pub;                        // the signing public key, same encoding (43 chars)
  std::optional<std::string> content_hash;       // always set by sign_receipt
  std::optional<std::string> sealed_output_b64;  // filled in by the job executor

  bool operator==(const SignedReceipt&) const = default;
};

// The receipt's JSON form: the fields under their names, model_identity (JSON form) only when
// present, receipt_schema_version always.
tf::json::Value receipt_to_value(const JobReceipt& receipt);

// The canonical text of the receipt's body.
std::string body_bytes(const JobReceipt& receipt);
// Lower-case hex SHA-256 of body_bytes: 64 characters.
std::string content_hash(const JobReceipt& receipt);
// Signs the body with the node's signing key; the result has no sealed output yet.
SignedReceipt sign_receipt(const crypto::SigningKey& key, JobReceipt receipt);

// "70b", "32b", "13b", "8b" or "7b": the first of these, in this order, found in the lower-cased
// tag; "8b" when none is.
std::string model_class_for(std::string_view model_tag);
// Cents for a job from the price table (cents per 1,000 tokens, by exact class text), rounded
// half away from zero, saturated to 32 bits, never below 1.
std::int32_t compute_cost_cents(std::string_view model_class, std::int32_t input_tokens, std::int32_t output_tokens);
// The receipt's cost in dollars: cents / 100 rounded to six decimal places, half away from zero.
double cost_from_cents(std::int32_t cents);

// The current UTC time, e.g. "2026-06-01T09:05:03.042Z".
std::string now_iso();

}  // namespace nightweave_core::receipts
