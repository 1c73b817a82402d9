// The host probe's tool outputs: the GPU listing, the display report, the memory size, the free
// disk space and /proc/meminfo, each read from the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nightweave_core/model_manager/tool_output.hpp"
#include "tf/platform/system_facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightweave_core::model_manager::probe;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_nvidia_smi_output(text);
  (void)parse_system_profiler_displays(text);
  (void)parse_sysctl_memsize(text);
  (void)parse_df_free_gb(text);
  (void)tf::platform::parse_meminfo_total_bytes(text);
  for (auto line : split_lines(text)) {
    (void)parse_nvidia_smi_line(line);
    (void)parse_decimal_f64(line);
  }
  return 0;
}
