/*
 * Counts words as runs of characters between white space, stepping one UTF-8 character or one
 * white-space run at a time.
 */
#include "nightweave_core/sandbox/sandbox.hpp"

#include "tf/text.hpp"

namespace nightweave_core::sandbox {

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t space = tf::white_space_length(text.substr(i)); space > 0) {
      in_word = false;
      i += space;
      continue;
    }
    // Only a run's first character adds a word: "a  bc" gives 2.
    if (!in_word) ++words;
    in_word = true;
    i += tf::utf8_char_at(text, i).length;
  }
  return words;
}

}  // namespace nightweave_core::sandbox
