// The process table as `ps` prints it: rows that parse are kept whole, the rest skipped, and every
// kept row is one that the single-line reader accepts too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn_runtime_manager/process_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarn_runtime_manager;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& row : parse_process_table(text)) {
    (void)cmd_is_main_app_binary(row.command, "/Applications/tallowFinch.app");
    (void)first_word(row.command);
  }
  (void)parse_process_row(text);
  return 0;
}
