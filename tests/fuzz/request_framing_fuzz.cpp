// The agent server's pure framing checks on any bytes: they never crash or read past what they are
// given. (How a chunk line and a head's lines are judged as they arrive is request_reads_fuzz's.)
#include <cstdint>
#include <string_view>

#include "nightweave_core/agent_server/request_framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightweave_core::agent_server::framing;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  TransferCodingsReader codings;
  codings.line(bytes);
  (void)codings.result();
  (void)host_valid(bytes);
  return 0;
}
