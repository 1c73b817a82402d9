#pragma once
#include <string>
#include <string_view>

namespace tf {

// Percent-encodes one URL path segment: letters, digits and "-._~" stay, every other byte
// (the slash included) becomes "%XX" with upper-case hex digits.
std::string percent_encode_segment(std::string_view segment);

}  // namespace tf
