/*
 * Parses the text printed by system tools into GPU, memory and disk figures, and classes GPUs by
 * their names. Each parser takes raw bytes and returns none, empty or 0 rather than failing.
 * nvidia-smi CSV rows become devices, system_profiler JSON gives display devices, sysctl output
 * gives a byte count, and df's second line gives free space. parse_decimal_f64 is the shared
 * number reader and accepts only plain decimal text.
 */
#include "nightweave_core/model_manager/tool_output.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "tf/encoding.hpp"
#include "tf/json.hpp"

namespace nightweave_core::model_manager::probe {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

double vram_from_display_member(const tf::json::Value& element) {
  if (!element.is_object()) return 0.0;
  const tf::json::Value* member = nullptr;
  // spdisplays_vram is preferred, and sppci_vram is read only when it is absent; a present but
  // non-string spdisplays_vram gives 0.
  if (auto it = element.find("spdisplays_vram"); it != element.end()) {
    member = &*it;
  } else if (auto it2 = element.find("sppci_vram"); it2 != element.end()) {
    member = &*it2;
  }
  if (member == nullptr || !member->is_string()) return 0.0;
  auto words = split_white_space(member->get_ref<const std::string&>());
  if (words.empty()) return 0.0;
  // Only the first word counts and the unit is ignored, e.g. "8 GB" gives 8; zero or negative
  // figures give 0.
  auto number = parse_decimal_f64(words.front());
  if (!number) return 0.0;
  return *number > 0.0 ? *number : 0.0;
}

}  // namespace

std::optional<double> parse_decimal_f64(std::string_view word) {
  // A single leading '+' is dropped, since from_chars takes none; "+-1" and "++1" are refused.
  if (word.starts_with('+')) {
    word.remove_prefix(1);
    if (word.starts_with('-') || word.starts_with('+')) return std::nullopt;
  }
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
    if (!allowed) return std::nullopt;  // no hexadecimal, inf or nan spellings
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
  // The whole word must parse, so "1-2" fails even though every character passed the filter.
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A trailing CR is removed only from lines ended by a newline; text after the last newline
    // becomes a final line, but a trailing newline adds no empty one.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<GpuDevice> parse_nvidia_smi_line(std::string_view line) {
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view name = trim_white_space(line.substr(0, comma));
  std::string_view rest = line.substr(comma + 1);
  // Only the second field is read, and any further fields are ignored; e.g. "GPU X, 24576" gives
  // 24576 / 1024 = 24 GB.
  std::string_view memory = trim_white_space(rest.substr(0, rest.find(',')));
  auto mib = parse_decimal_f64(memory);
  if (!mib) return std::nullopt;
  GpuDevice device;
  device.name = std::string(name);
  device.vram_gb = *mib / 1024.0;
  return device;
}

std::vector<GpuDevice> parse_nvidia_smi_output(std::string_view output) {
  // Invalid UTF-8 is replaced first, and unparsable lines such as blank ones are skipped.
  const std::string text = tf::utf8_lossy(output);
  std::vector<GpuDevice> out;
  for (std::string_view line : split_lines(text)) {
    if (auto device = parse_nvidia_smi_line(line)) out.push_back(std::move(*device));
  }
  return out;
}

std::vector<GpuDevice> parse_system_profiler_displays(std::string_view output) {
  auto parsed = tf::json::parse(output);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("SPDisplaysDataType");
  if (it == parsed->end() || !it->is_array() || it->empty()) return {};
  std::vector<GpuDevice> out;
  for (const auto& element : *it) {
    GpuDevice device;
    // Every element yields a device, even a non-object one, named "Apple GPU" unless a string
    // _name is present.
    device.name = "Apple GPU";
    if (element.is_object()) {
      if (auto name = element.find("_name"); name != element.end() && name->is_string()) {
        device.name = name->get<std::string>();
      }
    }
    device.vram_gb = vram_from_display_member(element);
    out.push_back(std::move(device));
  }
  return out;
}

std::optional<double> parse_sysctl_memsize(std::string_view output) {
  // Unlike the other parsers, invalid UTF-8 rejects the output instead of being replaced.
  if (!tf::is_valid_utf8(output)) return std::nullopt;
  std::string_view text = trim_white_space(output);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t bytes = 0;
  // Only a plain decimal integer is accepted; e.g. "17179869184" gives 16 GiB.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(bytes) / 1073741824.0;
}

std::optional<double> parse_df_free_gb(std::string_view output) {
  const std::string text = tf::utf8_lossy(output);
  auto lines = split_lines(text);
  // Fewer than two lines means no data row and gives none, while a short data row or an unreadable
  // fourth column gives 0.
  if (lines.size() < 2) return std::nullopt;
  auto words = split_white_space(lines[1]);
  if (words.size() < 4) return 0.0;
  auto blocks = parse_decimal_f64(words[3]);
  if (!blocks) return 0.0;
  // The fourth column is read as 1K blocks, from df -k, so 1048576 blocks gives 1 GB.
  return *blocks / 1024.0 / 1024.0;
}

GpuClass gpu_class_for(const std::vector<GpuDevice>& gpus) {
  std::vector<std::string> names;
  names.reserve(gpus.size());
  // The needles are ASCII words, and no non-ASCII letter lower-cases to an ASCII letter they
  // hold, so ASCII lower-casing finds exactly what full lower-casing would.
  for (const auto& g : gpus) names.push_back(tf::ascii_lower(g.name));
  for (const auto& n : names) {
    // An NVIDIA name anywhere in the list wins over AMD, and names matching neither class count as
    // apple_metal.
    if (contains(n, "nvidia") || contains(n, "geforce") || contains(n, "rtx")) return GpuClass::nvidia_cuda;
  }
  for (const auto& n : names) {
    if (contains(n, "amd") || contains(n, "radeon")) return GpuClass::amd;
  }
  return GpuClass::apple_metal;
}

}  // namespace nightweave_core::model_manager::probe
