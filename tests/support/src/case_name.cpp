/*
 * Turns an index and free text into a test case name of ASCII letters, digits and underscores.
 */
#include "tf/testing/case_name.hpp"

namespace tf::testing {

std::string case_name(std::size_t index, std::string_view text) {
  constexpr std::size_t kMaxLength = 60;
  std::string out = std::to_string(index);
  bool gap = true;
  for (char c : text) {
    // Checked only before each character: at 59 characters, "_minus" still goes on and makes 65.
    if (out.size() >= kMaxLength) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      if (gap) out.push_back('_');
      out.push_back(c);
      gap = false;
    } else if (c == '-') {
      out += "_minus";
      gap = true;
    } else {
      gap = true;
    }
  }
  return out;
}

}  // namespace tf::testing
