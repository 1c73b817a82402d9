#pragma once
// How many models the app-owned model runtime may keep loaded and how many requests it may run
// in parallel, from the machine's memory and performance cores.
//
// The facts come through `MemoryFacts`; on Linux they are read from /proc/meminfo and
// /sys/devices/system/cpu. The parsers of the host tools' texts (sysctl values, vm_stat) stay
// here as pure functions so a host that has those tools can feed the same budget.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowfinch::stack {

struct MemoryFacts {
  std::optional<std::uint64_t> total_bytes;     // none or 0: the budget is (2, 1)
  std::optional<double> available_gb;           // decimal gigabytes; none: the budget is (1, 1)
  std::optional<std::uint64_t> wired_limit_mb;  // GPU wired-memory limit; none or 0: no limit
  std::optional<std::uint64_t> performance_cores;
};

struct MemoryBudget {
  std::uint32_t max_loaded_models = 1;
  std::uint32_t num_parallel = 1;
  bool operator==(const MemoryBudget&) const = default;
};

MemoryBudget compute_memory_budget(const MemoryFacts& facts);

// The budget of this machine (facts read afresh on each call).
MemoryBudget memory_budget();

// ---- host tool texts ---------------------------------------------------------------------------

// A sysctl value: the text trimmed and read as an unsigned 64-bit decimal (one leading "+").
std::optional<std::uint64_t> parse_sysctl_value(std::string_view text);

// The count after "<label>:" on the first line that yields digits.
std::optional<std::uint64_t> parse_vm_stat_count(std::string_view text, std::string_view label);

// The number between "page size of " and " bytes"; 4096 when missing or not a number.
std::uint64_t parse_vm_stat_page_size(std::string_view text);

// (free + inactive + purgeable) pages × page size in decimal gigabytes; none when none of the
// three counts is present.
std::optional<double> vm_stat_available_gb(std::string_view text);

// ---- Linux facts ---------------------------------------------------------------------------------

// A "Label:   12345 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view text, std::string_view label);

// A CPU list such as "0-3,8,10-11"; none when the text is not one.
std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view text);

// One logical CPU's topology: its package and core ids.
struct CpuTopology {
  unsigned cpu = 0;
  long package_id = 0;
  long core_id = 0;
};

// Physical cores among `cpus` (distinct package and core ids). When `performance_cpus` is given
// (hybrid processors list their performance CPUs), only those count.
std::uint64_t count_physical_cores(const std::vector<CpuTopology>& cpus,
                                   const std::optional<std::vector<unsigned>>& performance_cpus);

// Reads the facts below `root` ("/" on a live system; tests pass a fixture tree).
MemoryFacts read_linux_memory_facts(const std::filesystem::path& root = "/");

}  // namespace tallowfinch::stack
