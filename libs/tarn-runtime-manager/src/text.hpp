#pragma once
// Text helpers shared by the parsers of this library.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn_runtime_manager::text {

// An unsigned 32-bit decimal: one leading "+" accepted, digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s);

}  // namespace tarn_runtime_manager::text
