#include "nightweave_core/receipts/receipt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nightweave_core/receipts/canonical_json.hpp"
#include "tf/encoding.hpp"
#include "tf/sha256.hpp"
#include "tf/text.hpp"
#include "tf/time.hpp"

namespace nightweave_core::receipts {
namespace {

using tf::json::Value;

using tf::json::put;

// The 17 fields that every receipt body holds. Each member is placed before its value is made in
// it (the options are copied into theirs), so no value in flight is left to the library's
// destructor.
Value common_fields(const JobReceipt& r) {
  tf::json::Held held = Value::object();  // taken apart if memory runs out on the way
  Value& v = *held;
  put(v, "job_id", r.job_id);
  put(v, "attempt_id", r.attempt_id);
  put(v, "input_hash", r.input_hash);
  put(v, "output_hash", r.output_hash);
  put(v, "node_id", r.node_id);
  put(v, "model_id", r.model_id);
  put(v, "model_class", r.model_class);
  put(v, "started", r.started);
  put(v, "finished", r.finished);
  put(v, "cost", r.cost);
  put(v, "cost_cents", r.cost_cents);
  put(v, "input_tokens", r.input_tokens);
  put(v, "output_tokens", r.output_tokens);
  put(v, "price_book_version", r.price_book_version);
  put(v, "requested_options", r.requested_options);
  put(v, "applied_options", r.applied_options);
  put(v, "parent_receipt_hash", r.parent_receipt_hash);
  return held.take();
}

bool is_version_one(std::string_view version) {
  const std::string_view v = tf::trim_white_space(version);
  return v.empty() || v == "1";
}

struct Price {
  double output;  // cents per 1,000 output tokens
  double input;   // cents per 1,000 input tokens
};

Price price_for(std::string_view model_class) {
  if (model_class == "70b") return {1.4, 0.7};
  if (model_class == "32b") return {0.6, 0.3};
  if (model_class == "13b") return {0.24, 0.12};
  if (model_class == "7b") return {0.1, 0.05};
  if (model_class == "cpu") return {0.04, 0.02};
  return {0.16, 0.08};
}

}  // namespace

Value receipt_to_value(const JobReceipt& receipt) {
  tf::json::Held held = common_fields(receipt);
  Value& v = *held;
  put(v, "receipt_schema_version", receipt.receipt_schema_version);
  // Made in a Held of its own, held until its member is placed.
  if (receipt.model_identity) put(v, "model_identity", model_identity::model_identity_to_json(*receipt.model_identity));
  return held.take();
}

std::string body_bytes(const JobReceipt& receipt) {
  tf::json::Held held = common_fields(receipt);
  Value& body = *held;
  if (!is_version_one(receipt.receipt_schema_version)) {
    put(body, "receipt_schema_version", receipt.receipt_schema_version);
    if (receipt.model_identity) {
      put(body, "model_identity", model_identity::model_identity_to_value(*receipt.model_identity));
    }
  }
  return canonical_json(body);
}

std::string content_hash(const JobReceipt& receipt) {
  const std::string body = body_bytes(receipt);
  return tf::sha256_hex(body);
}

SignedReceipt sign_receipt(const crypto::SigningKey& key, JobReceipt receipt) {
  const std::string body = body_bytes(receipt);
  SignedReceipt signed_receipt;
  signed_receipt.signature = tf::base64url_encode(key.sign(tf::as_bytes(body)));
  signed_receipt.signer_pub = tf::base64url_encode(key.public_key());
  signed_receipt.content_hash = tf::sha256_hex(body);
  signed_receipt.receipt = std::move(receipt);
  return signed_receipt;
}

std::string model_class_for(std::string_view model_tag) {
  // ASCII lower-casing finds exactly what full Unicode lower-casing would: the classes are made of
  // digits and "b", digits have no case, and the only character whose lower case is "b" is "B".
  const std::string tag = tf::ascii_lower(model_tag);
  for (const char* cls : {"70b", "32b", "13b", "8b", "7b"}) {
    if (tag.find(cls) != std::string::npos) return cls;
  }
  return "8b";
}

std::int32_t compute_cost_cents(std::string_view model_class, std::int32_t input_tokens, std::int32_t output_tokens) {
  const Price p = price_for(model_class);
  const double x =
      static_cast<double>(output_tokens) / 1000.0 * p.output + static_cast<double>(input_tokens) / 1000.0 * p.input;
  const double rounded = std::round(x);  // halves away from zero
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  const auto cents = static_cast<std::int32_t>(std::clamp(rounded, lo, hi));
  return cents <= 1 ? 1 : cents;
}

double cost_from_cents(std::int32_t cents) { return std::round(static_cast<double>(cents) / 100.0 * 1e6) / 1e6; }

std::string now_iso() { return tf::now_rfc3339_utc_millis(); }

}  // namespace nightweave_core::receipts
