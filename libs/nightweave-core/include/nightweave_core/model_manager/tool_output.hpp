#pragma once
// Pure readers of the host tools' output. They never fail: text that does not have the expected
// shape gives "none" or the documented fallback. Numbers that are not finite (nan, inf, or too
// large to hold) count as "not a number", so no such value ever reaches a capacity record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/model_manager/host_capacity.hpp"
#include "tf/text.hpp"

namespace nightweave_core::model_manager::probe {

// A decimal floating-point number ("24564", "-1.5", "+2e3", ".5"); none for anything else and for
// a value that is not finite.
std::optional<double> parse_decimal_f64(std::string_view word);

// The tools' text is split and trimmed at Unicode white space.
using tf::split_white_space;
using tf::trim_white_space;
// Lines as separated by line feeds, a carriage return before the feed dropped; no final empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// One line of "nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits": the name
// and the memory in MiB, which becomes vram_gb / 1024. None when the second piece is missing or
// not a number ("[N/A]").
std::optional<GpuDevice> parse_nvidia_smi_line(std::string_view line);
// Every line of that tool's output (decoded as UTF-8 with invalid bytes replaced), in order.
std::vector<GpuDevice> parse_nvidia_smi_output(std::string_view output);

// The display list of "system_profiler SPDisplaysDataType -json"; empty when the output is not
// JSON or "SPDisplaysDataType" is not a non-empty array.
std::vector<GpuDevice> parse_system_profiler_displays(std::string_view output);

// "sysctl -n hw.memsize": the byte count in GB of 2^30 bytes; none when the output is not UTF-8
// or not an unsigned 64-bit decimal integer (a leading "+" allowed) after trimming.
std::optional<double> parse_sysctl_memsize(std::string_view output);

// "df -k /": none when it printed fewer than two lines (the caller's fallback applies); else the
// fourth word of the second line, available 1024-byte blocks, in GB; 0.0 when that line has
// fewer than four words or the word is not a number.
std::optional<double> parse_df_free_gb(std::string_view output);

// The GPU family from the device names: any "nvidia", "geforce" or "rtx" gives nvidia_cuda, else
// any "amd" or "radeon" gives amd, else apple_metal.
GpuClass gpu_class_for(const std::vector<GpuDevice>& gpus);

}  // namespace nightweave_core::model_manager::probe
