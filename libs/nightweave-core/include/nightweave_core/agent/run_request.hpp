#pragma once
// The body of a job posted to the agent's "/v1/run": how it is read, and the HTTP answer to a body
// that is refused. The route answers a refusal with its status, the content type
// `body_rejection_content_type` and the message as the whole body; a refusal changes nothing.
//
// The agent server calls, in order: is_json_content_type (415 before the body is read), then reads
// the body under run_request_body_limit (body_too_large, body_read_failed), then
// decode_run_request_body. decode_run_request does all three on a body already in memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tf/json.hpp"
#include "tf/record.hpp"
#include "tf/result.hpp"

namespace nightweave_core::agent {

struct RunRequest {
  std::string job_id;
  std::int32_t attempt_id = 0;
  std::optional<std::string> node_pseudonym;
  std::string ciphertext_b64;      // the sealed job payload, standard base64
  std::string recipient_pub_b64;   // the box key the payload was sealed to
  std::string caller_box_pub_b64;  // the output is sealed to this key
  tf::json::Value caps;            // the caller's claims, any JSON value; null when absent
  std::string caller_id;
  std::optional<std::int64_t> pinned_seed;
  std::optional<std::string> parent_output_hash;
  std::string customer_id;
  std::string product_id;
  std::string sensitivity_tier;
  std::string execution_scope;
  std::vector<std::string> allowed_trust_domains;
  std::string policy_hash;

  // The claims are taken apart when the request goes (tf::json::take_apart): a job short of
  // memory can always let go of its request.
  RunRequest() = default;
  RunRequest(const RunRequest&) = default;
  RunRequest(RunRequest&&) noexcept = default;
  RunRequest& operator=(const RunRequest&) = default;
  RunRequest& operator=(RunRequest&&) noexcept = default;
  ~RunRequest() { tf::json::take_apart(caps); }

  bool operator==(const RunRequest&) const = default;
};

struct BodyRejection {
  unsigned status = 400;
  std::string message;
  bool operator==(const BodyRejection&) const = default;
};

// 2 MiB: a body of exactly this many bytes is read, one byte more is refused.
inline constexpr std::size_t run_request_body_limit = 2'097'152;
// Arrays and objects nest at most this deep (the one limit on outside JSON), the outermost counted
// as level 1.
inline constexpr std::size_t run_request_max_depth = tf::json::max_nesting_depth;
inline constexpr std::string_view body_rejection_content_type = "text/plain; charset=utf-8";

// Whether the content-type header (nullopt when the request has none) names JSON: visible ASCII,
// spaces and tabs only, a media type "application/json" or "application/<anything>+json" (case
// ignored), parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

BodyRejection unsupported_media_type();                       // 415
BodyRejection body_too_large();                               // 413
BodyRejection body_read_failed(std::string_view error_text);  // 400

// The body as JSON text: 400 for text that is not JSON (or nests too deeply), 422 for JSON that is
// not a run request; the message carries the error's path and position. A job id that is empty,
// "." or ".." is refused with 400.
tf::Result<RunRequest, BodyRejection> decode_run_request_body(std::string_view body);

// Content type, size limit and body, in that order; the first refusal decides.
tf::Result<RunRequest, BodyRejection> decode_run_request(std::optional<std::string_view> content_type,
                                                         std::string_view body);

// All 16 keys, every one written (absent optionals as null), for the execution policy's input.
tf::json::Value run_request_to_value(const RunRequest& request);

}  // namespace nightweave_core::agent

template <>
struct tf::json::RecordTraits<nightweave_core::agent::RunRequest> {
  using R = nightweave_core::agent::RunRequest;
  static constexpr std::string_view name = "RunRequest";
  static constexpr auto fields = std::make_tuple(
      required("job_id", &R::job_id), defaulted("attempt_id", &R::attempt_id, [] { return std::int32_t{0}; }),
      optional("node_pseudonym", &R::node_pseudonym), required("ciphertext_b64", &R::ciphertext_b64),
      required("recipient_pub_b64", &R::recipient_pub_b64), required("caller_box_pub_b64", &R::caller_box_pub_b64),
      defaulted("caps", &R::caps, [] { return tf::json::Value(); }), required("caller_id", &R::caller_id),
      optional("pinned_seed", &R::pinned_seed), optional("parent_output_hash", &R::parent_output_hash),
      defaulted("customer_id", &R::customer_id, [] { return std::string(); }),
      defaulted("product_id", &R::product_id, [] { return std::string(); }),
      defaulted("sensitivity_tier", &R::sensitivity_tier, [] { return std::string(); }),
      defaulted("execution_scope", &R::execution_scope, [] { return std::string(); }),
      defaulted("allowed_trust_domains", &R::allowed_trust_domains, [] { return std::vector<std::string>{}; }),
      defaulted("policy_hash", &R::policy_hash, [] { return std::string(); }));
};
