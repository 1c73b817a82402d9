#pragma once
// Text helpers shared by the parsers of this library.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn_runtime_manager::text {

// The length of the white-space character (Unicode White_Space) at the start of s, 0 when s does
// not start with one.
std::size_t space_length(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim(std::string_view s);
// An unsigned 32-bit decimal: one leading "+" accepted, digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s);

}  // namespace tarn_runtime_manager::text
