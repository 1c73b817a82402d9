// The strict reader on any bytes: it never crashes, a value it accepts reads back the same from its
// own text, and every error has a position inside the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tf/json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tf::json::parse_strict(text, 64);
  if (parsed) {
    auto again = tf::json::parse_strict(tf::json::to_text(*parsed), 64);
    if (!again || *again != *parsed) std::abort();
    return 0;
  }
  const auto& e = parsed.error();
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (e.line < 1 || e.line > lines || e.column < 1 || e.column > size + 1 || e.message.empty()) std::abort();
  return 0;
}
