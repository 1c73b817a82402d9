#include "nightweave_core/inference.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace nightweave_core::inference {

namespace {

using tf::json::Value;

// A JSON integer within the signed 64-bit range. Non-negative integers may be stored unsigned;
// those above the signed range do not count, and neither does any float (2048.0 included).
std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Keeps the low 32 bits, read as a signed number: 4294967396 gives 100.
std::int32_t low_i32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The double rounded to single precision; beyond the single-precision range it becomes infinite.
// The cast alone would be undefined for such values, so the overflow is decided here: from
// 2^128 - 2^104 (halfway between the largest float and 2^128) the rounding goes to infinity.
float to_f32(double d) {
  constexpr double overflow = 0x1.ffffffp127;  // 2^128 - 2^104
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= overflow) return std::numeric_limits<float>::infinity();
  if (d <= -overflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

std::optional<float> as_f32(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return to_f32(v.get<double>());
}

// The value of key: from the options object when it has the key (even an unusable value),
// else from the payload's top level; null when found nowhere.
const Value* lookup(const Value& payload, const Value* options, const char* key) {
  if (options != nullptr) {
    auto it = options->find(key);
    if (it != options->end()) return &*it;
  }
  auto it = payload.find(key);
  return it != payload.end() ? &*it : nullptr;
}

std::int32_t read_i32(const Value* v, std::int32_t fallback) {
  if (v == nullptr) return fallback;
  const auto i = as_i64(*v);
  return i ? low_i32(*i) : fallback;
}

tf::json::Value finite_or_zero(float f) {
  if (!std::isfinite(f)) return Value(0);
  return Value(static_cast<double>(f));
}

OptionRejectedError rejected(std::string code, std::string message) {
  return OptionRejectedError{std::move(code), std::move(message)};
}

}  // namespace

std::string OptionRejectedError::display() const { return fmt::format("{}: {}", code, message); }

InferenceOptions inference_options_from_payload(const Value& payload) {
  InferenceOptions out;
  if (!payload.is_object()) return out;

  const Value* options = nullptr;
  if (auto it = payload.find("options"); it != payload.end() && it->is_object()) options = &*it;

  out.num_ctx = read_i32(lookup(payload, options, "num_ctx"), out.num_ctx);
  out.num_predict = read_i32(lookup(payload, options, "num_predict"), out.num_predict);
  if (options != nullptr) {
    auto it = options->find("schema_size");
    if (it != options->end()) out.schema_size = read_i32(&*it, out.schema_size);
  }

  if (const Value* stop = lookup(payload, options, "stop"); stop != nullptr && stop->is_array()) {
    for (const auto& entry : *stop) {
      if (entry.is_string()) out.stop.push_back(entry.get<std::string>());
    }
  }
  if (const Value* keep = lookup(payload, options, "keep_alive"); keep != nullptr && keep->is_string()) {
    out.keep_alive = keep->get<std::string>();
  }
  if (const Value* seed = lookup(payload, options, "seed"); seed != nullptr) out.seed = as_i64(*seed);
  if (const Value* t = lookup(payload, options, "temperature"); t != nullptr) out.temperature = as_f32(*t);
  if (const Value* p = lookup(payload, options, "top_p"); p != nullptr) out.top_p = as_f32(*p);
  if (const Value* k = lookup(payload, options, "top_k"); k != nullptr) {
    if (const auto u = as_u64(*k)) out.top_k = static_cast<std::uint32_t>(*u);
  }
  return out;
}

tf::Result<InferenceOptions, OptionRejectedError> validate_options(const InferenceOptions& options,
                                                                   const OptionLimits& limits) {
  if (options.num_ctx > limits.max_num_ctx) {
    return tf::err(rejected("num_ctx_exceeds_limit",
                            fmt::format("num_ctx {} exceeds model limit {}", options.num_ctx, limits.max_num_ctx)));
  }
  if (options.num_predict > limits.max_num_predict) {
    return tf::err(rejected("num_predict_exceeds_limit", fmt::format("num_predict {} exceeds model limit {}",
                                                                     options.num_predict, limits.max_num_predict)));
  }
  // Compared as signed numbers: a negative limit refuses every list.
  if (limits.max_stop < 0 || options.stop.size() > static_cast<std::size_t>(limits.max_stop)) {
    return tf::err(rejected("stop_count_exceeds_limit",
                            fmt::format("stop count {} exceeds limit {}", options.stop.size(), limits.max_stop)));
  }
  if (options.schema_size > limits.max_schema_size) {
    return tf::err(rejected("schema_size_exceeds_limit", fmt::format("schema_size {} exceeds limit {}",
                                                                     options.schema_size, limits.max_schema_size)));
  }
  return options;
}

Value options_to_value(const InferenceOptions& options) {
  // Taken apart if memory runs out on the way; each member placed before its value is made in it.
  tf::json::Held held = Value::object();
  Value& out = *held;
  tf::json::put(out, "num_ctx", options.num_ctx);
  tf::json::put(out, "num_predict", options.num_predict);
  tf::json::put(out, "stop", options.stop);
  tf::json::put(out, "schema_size", options.schema_size);
  tf::json::put(out, "keep_alive", options.keep_alive);
  if (options.seed) tf::json::put(out, "seed", *options.seed);
  if (options.temperature) tf::json::put(out, "temperature", finite_or_zero(*options.temperature));
  if (options.top_p) tf::json::put(out, "top_p", finite_or_zero(*options.top_p));
  if (options.top_k) tf::json::put(out, "top_k", *options.top_k);
  return held.take();
}

}  // namespace nightweave_core::inference
