#pragma once
// Reading the model runtime's pull stream: newline-delimited JSON progress lines, applied as the
// chunks of the body arrive. Each chunk is read on its own; nothing is carried over from one chunk
// to the next, so a line that the transport splits in two yields two pieces that do not parse and
// its update is lost (the next line brings the figures up to date).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nightweave_core/model_manager/download_status.hpp"

namespace nightweave_core::model_manager::download {

// What one progress line says.
struct PullLine {
  std::string status;                // the member "status" when it is a string, else ""
  std::uint64_t completed = 0;       // "completed" when it is a non-negative integer, else 0
  std::uint64_t total = 0;           // likewise "total"
  std::optional<std::string> error;  // "error" when it is a string: the runtime reports a failed pull

  bool operator==(const PullLine&) const = default;
};

// Reads one piece as a whole JSON text; none when it is not JSON. Any JSON value counts as a line
// (a value that is not an object says nothing, so it reads as an empty status). Only the top-level
// members are looked at; a member given twice counts with its last value.
std::optional<PullLine> decode_pull_line(std::string_view piece);

// The progress a line shows for the model: downloading, or complete when the status text
// contains "success"; percent is completed / total × 100 (0 when total is 0), not clamped.
ModelPullProgress progress_from_line(std::string_view model_id, const PullLine& line);

// Calls fn(piece) for each non-empty piece of the chunk between newline bytes, the piece after the
// last newline included. fn returns false to stop.
template <class F>
void for_each_piece(std::string_view chunk, F&& fn) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (!piece.empty() && !fn(piece)) return;
    if (nl == std::string_view::npos) return;
    chunk.remove_prefix(nl + 1);
  }
}

}  // namespace nightweave_core::model_manager::download
