// The canonical writer's round trip: any JSON text the library reads is written canonically, the
// canonical text reads back to an equal value, and writing that value again gives the same text.
// (The library refuses a number beyond the 64-bit float range, so every value read is finite.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nightweave_core/receipts/canonical_json.hpp"
#include "tf/json.hpp"

namespace {

using nightweave_core::receipts::canonical_json;
using tf::json::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kMaxDepth = 256;  // the library's value comparison recurses; the writer does not
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool too_deep = false;
  const Value value = Value::parse(
      text,
      [&](int d, Value::parse_event_t, Value&) {
        too_deep = too_deep || d > kMaxDepth;
        return true;
      },
      /*allow_exceptions=*/false);
  if (value.is_discarded() || too_deep) return 0;

  const std::string once = canonical_json(value);
  const Value back = Value::parse(once, nullptr, /*allow_exceptions=*/false);
  check(!back.is_discarded());
  check(back == value);
  check(canonical_json(back) == once);
  return 0;
}
