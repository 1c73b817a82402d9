// The agent server's framing checks on any bytes: they never crash or read past what they are
// given, and a chunk line or a head's line endings get the same verdict whether read whole or a
// byte at a time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nightweave_core/agent_server/request_framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightweave_core::agent_server::framing;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  TransferCodingsReader codings;
  codings.line(bytes);
  (void)codings.result();
  (void)host_valid(bytes);
  (void)chunk_extensions_valid(bytes);

  ChunkLineScan whole;
  const auto verdict = whole.scan(bytes);
  ChunkLineScan bytewise;
  auto arriving = ChunkLineScan::Verdict::more;
  for (std::size_t n = 1; n <= size && arriving == ChunkLineScan::Verdict::more; ++n) {
    arriving = bytewise.scan(bytes.substr(0, n));
  }
  if (size > 0 && verdict != arriving) std::abort();
  if (verdict == ChunkLineScan::Verdict::whole &&
      (whole.length() != bytewise.length() || whole.last() != bytewise.last() || whole.length() > size)) {
    std::abort();
  }
  // A whole line's extensions, as the parser hands them over, are valid.
  if (verdict == ChunkLineScan::Verdict::whole) {
    std::size_t digits = 0;
    while (digits < size && bytes[digits] != ';' && bytes[digits] != ' ' && bytes[digits] != '\t' &&
           bytes[digits] != '\r') {
      ++digits;
    }
    if (!chunk_extensions_valid(bytes.substr(digits, whole.length() - 2 - digits))) std::abort();
  }

  const bool faulty = check_line_endings(bytes, 0).faulty;
  LineEndings endings;
  for (std::size_t n = 1; n <= size && !endings.faulty; ++n) {
    endings = check_line_endings(bytes.substr(0, n), endings.checked);
  }
  if (endings.faulty != faulty) std::abort();
  return 0;
}
