// How the reads' tables cut a stream: whole, a byte at a time, or after each CRLF, and the pieces
// each cutting hands over.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace agent_cuts {

enum class Cut { whole, byte_at_a_time, at_crlfs };

inline const char* name_of(Cut cut) {
  switch (cut) {
    case Cut::whole: return "whole";
    case Cut::byte_at_a_time: return "a byte at a time";
    case Cut::at_crlfs: return "cut after each CRLF";
  }
  return "";
}

inline std::vector<std::string_view> pieces_of(std::string_view bytes, Cut cut) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const bool end =
        cut == Cut::byte_at_a_time || (cut == Cut::at_crlfs && bytes[at] == '\n' && at > 0 && bytes[at - 1] == '\r');
    if (!end) continue;
    pieces.push_back(bytes.substr(from, at + 1 - from));
    from = at + 1;
  }
  if (from < bytes.size()) pieces.push_back(bytes.substr(from));
  return pieces;
}

}  // namespace agent_cuts
