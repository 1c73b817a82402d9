#pragma once
// A job's generation options: read from its decrypted payload with fixed defaults, checked
// against the node's limits, and rendered as a JSON object for the receipt. All pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tf/json.hpp"
#include "tf/result.hpp"

namespace nightweave_core::inference {

struct InferenceOptions {
  std::int32_t num_ctx = 4096;
  std::int32_t num_predict = 512;
  std::vector<std::string> stop;
  // Declared by the job for its output schema; compared with its limit and recorded, never measured.
  std::int32_t schema_size = 0;
  std::string keep_alive = "30m";
  std::optional<std::int64_t> seed;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;

  bool operator==(const InferenceOptions&) const = default;
};

struct OptionLimits {
  std::int32_t max_num_ctx = 0;
  std::int32_t max_num_predict = 0;
  std::int32_t max_stop = 0;
  std::int32_t max_schema_size = 0;
};

// The limits every job is checked against.
inline constexpr OptionLimits kJobLimits{8192, 4096, 8, 65536};

struct OptionRejectedError {
  std::string code;
  std::string message;

  // "{code}: {message}", e.g. "num_ctx_exceeds_limit: num_ctx 8193 exceeds model limit 8192".
  std::string display() const;
  bool operator==(const OptionRejectedError&) const = default;
};

// Never fails: a payload that is not an object gives every default. Each option is looked up in
// the payload's "options" object first and at its top level only when the key is missing there;
// "schema_size" is read from "options" only. A value of the wrong kind gives the default.
InferenceOptions inference_options_from_payload(const tf::json::Value& payload);

// The options unchanged, or the first limit exceeded, checked in the order num_ctx, num_predict,
// stop count, schema_size. A value equal to its limit passes.
tf::Result<InferenceOptions, OptionRejectedError> validate_options(const InferenceOptions& options,
                                                                   const OptionLimits& limits);

// Always "keep_alive", "num_ctx", "num_predict", "schema_size", "stop"; "seed", "temperature",
// "top_p" and "top_k" when present. A temperature or top_p that is not finite is written as 0.
tf::json::Value options_to_value(const InferenceOptions& options);

}  // namespace nightweave_core::inference
