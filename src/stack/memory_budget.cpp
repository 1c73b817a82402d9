/*
 * Estimates how many models the runtime may keep loaded and how many requests it may serve at
 * once. Linux facts come from text under a root folder: meminfo totals, the online and performance
 * CPU lists, and each CPU's topology counted as physical cores. compute_memory_budget turns these
 * facts into the two numbers and falls back to fixed ones when memory facts are missing. Separate
 * parsers read sysctl values and vm_stat page counts.
 */
#include "stack/memory_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <sstream>

#include "core/app_support_dir.hpp"
#include "tf/fd_io.hpp"
#include "tf/text.hpp"

namespace tallowfinch::stack {
namespace {

constexpr double kPerModelGb = 6.7;
constexpr double kPerExtraRequestGb = 8.3;

// Accepts digits only: empty text, a sign, trailing characters or a value past 64 bits give none.
std::optional<std::uint64_t> parse_u64_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string_view leading_digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

// Calls f on each line until it returns true. A final line without a newline is still seen, and a
// trailing newline adds no empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// /proc/meminfo and the files of /sys are small.
constexpr std::size_t kSystemFileMaxBytes = 1024 * 1024;

std::optional<std::string> read_text(const std::filesystem::path& path) {
  // Follows links and caps the size; any read error becomes none.
  auto text = tf::read_whole_file(path, kSystemFileMaxBytes, tf::Links::follow);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

std::optional<long> parse_long(std::string_view text) {
  // Trims white space such as a file's final newline; the type is signed, so -1 parses.
  text = tf::trim_white_space(text);
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

MemoryBudget compute_memory_budget(const MemoryFacts& facts) {
  // A missing or zero total gives one fixed answer; a total with no available figure gives
  // another.
  if (!facts.total_bytes || *facts.total_bytes == 0) return {2, 1};
  if (!facts.available_gb) return {1, 1};
  double total_gib = static_cast<double>(*facts.total_bytes) / 1073741824.0;
  // The budget is the lesser of 60% of the total and the available amount, lowered further by a
  // nonzero wired limit given in MB.
  double budget = std::min(total_gib * 0.6, *facts.available_gb);
  if (facts.wired_limit_mb && *facts.wired_limit_mb != 0) {
    budget = std::min(budget, static_cast<double>(*facts.wired_limit_mb) / 1024.0);
  }
  // A missing core count acts as 0, which caps parallel requests at 1; otherwise the cap is at
  // most 4.
  auto cores = static_cast<std::uint32_t>(facts.performance_cores.value_or(0) & 0xffffffffu);
  std::uint32_t cap = cores == 0 ? 1 : std::min<std::uint32_t>(cores, 4);

  MemoryBudget out;
  // The thresholds are two and three times the per-model 6.7.
  out.max_loaded_models = budget >= 20.1 ? 3 : budget >= 13.4 ? 2 : 1;
  double n = std::floor(budget / kPerModelGb);
  out.num_parallel = n >= 1 ? (n < cap ? static_cast<std::uint32_t>(n) : cap) : 1;
  // Drops parallel requests while the loaded models would need more than the budget. Example: 64
  // GiB total, 50 GB available and 8 cores give a budget of 38.4, 3 models and a start of 4
  // requests. Then 4 needs (3·8.3+6.7)·3 = 94.8, 3 needs 69.9 and 2 needs 45, so it ends at 1.
  while (out.num_parallel >= 2 &&
         ((out.num_parallel - 1) * kPerExtraRequestGb + kPerModelGb) * out.max_loaded_models > budget) {
    --out.num_parallel;
  }
  return out;
}

MemoryBudget memory_budget() { return compute_memory_budget(read_linux_memory_facts()); }

// " +16\n" gives 16; "-1" or "16k" gives none.
std::optional<std::uint64_t> parse_sysctl_value(std::string_view text) {
  text = tf::trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_u64_digits(text);
}

// The first line that is the label then ":" decides. A line with no digits is passed over, and a
// number past 64 bits gives none; "Pages free:   123." gives 123.
std::optional<std::uint64_t> parse_vm_stat_count(std::string_view text, std::string_view label) {
  std::optional<std::uint64_t> result;
  bool overflow = false;
  for_each_line(text, [&](std::string_view line) {
    line = tf::trim_white_space(line);
    if (line.size() <= label.size() || line.substr(0, label.size()) != label || line[label.size()] != ':') {
      return false;
    }
    std::string_view digits = leading_digits(tf::trim_white_space(line.substr(label.size() + 1)));
    if (digits.empty()) return false;
    result = parse_u64_digits(digits);
    overflow = !result;
    return true;
  });
  return overflow ? std::nullopt : result;
}

std::uint64_t parse_vm_stat_page_size(std::string_view text) {
  constexpr std::string_view kStart = "page size of ";
  constexpr std::string_view kEnd = " bytes";
  std::size_t start = text.find(kStart);
  // Falls back to 4096 when the phrase, its end or a valid number is missing.
  if (start == std::string_view::npos) return 4096;
  std::string_view rest = text.substr(start + kStart.size());
  std::size_t end = rest.find(kEnd);
  if (end == std::string_view::npos) return 4096;
  return parse_u64_digits(tf::trim_white_space(rest.substr(0, end))).value_or(4096);
}

std::optional<double> vm_stat_available_gb(std::string_view text) {
  auto free_pages = parse_vm_stat_count(text, "Pages free");
  auto inactive = parse_vm_stat_count(text, "Pages inactive");
  auto purgeable = parse_vm_stat_count(text, "Pages purgeable");
  // Any one count is enough, and missing ones add 0. Example: 1000 free, 500 inactive and
  // 16384-byte pages give 1500·16384/1e9 = 0.024576 GB.
  if (!free_pages && !inactive && !purgeable) return std::nullopt;
  double pages = static_cast<double>(free_pages.value_or(0)) + static_cast<double>(inactive.value_or(0)) +
                 static_cast<double>(purgeable.value_or(0));
  return pages * static_cast<double>(parse_vm_stat_page_size(text)) / 1e9;
}

std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view text, std::string_view label) {
  std::optional<std::uint64_t> result;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() <= label.size() || line.substr(0, label.size()) != label || line[label.size()] != ':') {
      return false;
    }
    std::string_view rest = tf::trim_white_space(line.substr(label.size() + 1));
    std::string_view digits = leading_digits(rest);
    auto value = parse_u64_digits(digits);
    // The first label line decides even when it cannot be parsed, so a later duplicate is never
    // read.
    if (!value) return true;
    std::string_view unit = tf::trim_white_space(rest.substr(digits.size()));
    // kB scales by 1024, no unit by 1, and any other unit gives none; "MemTotal: 16 kB" gives
    // 16384.
    std::uint64_t scale = unit == "kB" ? 1024 : unit.empty() ? 1 : 0;
    if (scale == 0 || *value > UINT64_MAX / scale) return true;
    result = *value * scale;
    return true;
  });
  return result;
}

std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view text) {
  text = tf::trim_white_space(text);
  std::vector<unsigned> cpus;
  // Empty text is an empty list, not a failure.
  if (text.empty()) return cpus;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    std::size_t dash = item.find('-');
    auto first = parse_u64_digits(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parse_u64_digits(item.substr(dash + 1));
    // A reversed range or a CPU above 65535 rejects the whole list; "0-3,8" gives 0,1,2,3,8, with
    // duplicates kept.
    if (!first || !last || *last < *first || *last > 65535) return std::nullopt;
    for (auto c = *first; c <= *last; ++c) cpus.push_back(static_cast<unsigned>(c));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return cpus;
}

std::uint64_t count_physical_cores(const std::vector<CpuTopology>& cpus,
                                   const std::optional<std::vector<unsigned>>& performance_cpus) {
  // Counts distinct package and core pairs, so sibling threads count once: CPUs 0-3 on core ids
  // 0,0,1,1 of one package give 2.
  std::set<std::pair<long, long>> cores;
  for (const auto& cpu : cpus) {
    if (performance_cpus &&
        std::find(performance_cpus->begin(), performance_cpus->end(), cpu.cpu) == performance_cpus->end()) {
      continue;
    }
    cores.emplace(cpu.package_id, cpu.core_id);
  }
  return cores.size();
}

MemoryFacts read_linux_memory_facts(const std::filesystem::path& root) {
  MemoryFacts facts;
  // Missing files leave their facts empty. Available memory becomes decimal GB, while the total
  // stays in bytes.
  if (auto meminfo = read_text(root / "proc/meminfo")) {
    facts.total_bytes = parse_meminfo_bytes(*meminfo, "MemTotal");
    if (auto available = parse_meminfo_bytes(*meminfo, "MemAvailable")) {
      facts.available_gb = static_cast<double>(*available) / 1e9;
    }
  }
  std::optional<std::vector<unsigned>> online;
  // An unreadable or malformed online list means no CPU is filtered out.
  if (auto text = read_text(root / "sys/devices/system/cpu/online")) online = parse_cpu_list(*text);
  std::optional<std::vector<unsigned>> performance;
  if (auto text = read_text(root / "sys/devices/cpu_core/cpus")) performance = parse_cpu_list(*text);

  std::vector<CpuTopology> cpus;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root / "sys/devices/system/cpu", ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    auto number = parse_u64_digits(std::string_view(name).substr(3));
    if (!number) continue;
    auto cpu = static_cast<unsigned>(*number);
    if (online && std::find(online->begin(), online->end(), cpu) == online->end()) continue;
    auto package = read_text(entry.path() / "topology/physical_package_id");
    auto core = read_text(entry.path() / "topology/core_id");
    // A CPU without both topology values is left out of the count.
    if (!package || !core) continue;
    auto package_id = parse_long(*package);
    auto core_id = parse_long(*core);
    if (!package_id || !core_id) continue;
    cpus.push_back({cpu, *package_id, *core_id});
  }
  // With no usable CPU, performance_cores stays empty, which caps parallel requests at 1.
  if (!cpus.empty()) facts.performance_cores = count_physical_cores(cpus, performance);
  return facts;
}

}  // namespace tallowfinch::stack
