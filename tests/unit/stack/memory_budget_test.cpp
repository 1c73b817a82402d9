// The model runtime's memory budget: worked results, fallbacks and the parsers of the facts.
#include <gtest/gtest.h>

#include "stack/memory_budget.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::stack {
namespace {

// One gibibyte, 2^30 bytes, used to build total memory sizes.
constexpr std::uint64_t kGiB = 1ull << 30;

// One scenario: the facts in the order total bytes, available GB, wired limit in MB and
// performance cores, and the two-number budget expected from them.
struct BudgetCase {
  const char* what;
  MemoryFacts facts;
  MemoryBudget expected;
};

// The first number never falls below 1. At 64 GiB it steps to 2 at 13.4 GB available and to 3 at
// 20.1. An unknown or zero total gives {2, 1}, and unknown availability gives {1, 1}. A 16384
// wired limit drops 128 GiB from {3, 3} to {2, 1}, while 0 means no limit. The second number is
// capped by the cores: none, or 2^32 (low 32 bits zero), caps it at 1, and two cores cap it at 2.
TEST(MemoryBudget, WorkedResultsAndFallbacks) {
  const BudgetCase cases[] = {
      {"16 GiB, 8 GB available", {16 * kGiB, 8.0, std::nullopt, 12}, {1, 1}},
      {"32 GiB", {32 * kGiB, 500.0, std::nullopt, 12}, {2, 1}},
      {"96 GiB", {96 * kGiB, 500.0, std::nullopt, 12}, {3, 2}},
      {"128 GiB", {128 * kGiB, 500.0, std::nullopt, 12}, {3, 3}},
      {"total unknown", {std::nullopt, 500.0, std::nullopt, 12}, {2, 1}},
      {"total 0", {0, 500.0, std::nullopt, 12}, {2, 1}},
      {"available unknown", {64 * kGiB, std::nullopt, std::nullopt, 12}, {1, 1}},
      {"budget exactly 13.4", {64 * kGiB, 13.4, std::nullopt, 12}, {2, 1}},
      {"budget exactly 20.1", {64 * kGiB, 20.1, std::nullopt, 12}, {3, 1}},
      {"budget exactly 6.7, cap 4", {64 * kGiB, 6.7, std::nullopt, 4}, {1, 1}},
      {"budget below one model", {64 * kGiB, 2.0, std::nullopt, 12}, {1, 1}},
      {"wired limit lowers the budget", {128 * kGiB, 500.0, 16384, 12}, {2, 1}},
      {"wired limit 0 is no limit", {128 * kGiB, 500.0, 0, 12}, {3, 3}},
      {"no performance cores: cap 1", {128 * kGiB, 500.0, std::nullopt, std::nullopt}, {3, 1}},
      {"two performance cores", {128 * kGiB, 500.0, std::nullopt, 2}, {3, 2}},
      {"only the low 32 bits of the cores count", {128 * kGiB, 500.0, std::nullopt, 1ull << 32}, {3, 1}},
      {"256 GiB: cap 4", {256 * kGiB, 500.0, std::nullopt, 16}, {3, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_memory_budget(c.facts), c.expected) << c.what;
  }
}

// Sample output with a 16384-byte page size and counts that end in a period.
constexpr const char* kVmStat =
    "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
    "Pages free:                               12345.\n"
    "Pages active:                            500000.\n"
    "Pages inactive:                          100000.\n"
    "Pages speculative:                         9999.\n"
    "Pages purgeable:                           2000.\n";

// The exact label must be followed by a colon, so "Pages freeish" is passed over. A line whose
// value is not a number is skipped and the search goes on, and spaces are trimmed. An overflowing
// value gives nothing even when a later line would parse.
TEST(VmStat, CountsAndPageSize) {
  struct Case {
    const char* text;
    const char* label;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {kVmStat, "Pages free", 12345},
      {kVmStat, "Pages inactive", 100000},
      {kVmStat, "Pages wired down", std::nullopt},
      {"Pages free", "Pages free", std::nullopt},
      {"Pages freeish: 5.\nPages free: 7.", "Pages free", 7},
      {"Pages free: none\nPages free: 9.", "Pages free", 9},
      {"   Pages free:   42.  \n", "Pages free", 42},
      {"Pages free: 99999999999999999999.\nPages free: 1.", "Pages free", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_vm_stat_count(c.text, c.label), c.expected) << c.text;
  }
  // The page size comes from "(page size of N bytes)". A missing header, a non-number, or an
  // unclosed header falls back to 4096.
  EXPECT_EQ(parse_vm_stat_page_size(kVmStat), 16384u);
  EXPECT_EQ(parse_vm_stat_page_size("Pages free: 1."), 4096u);
  EXPECT_EQ(parse_vm_stat_page_size("(page size of lots bytes)"), 4096u);
  EXPECT_EQ(parse_vm_stat_page_size("(page size of 8192"), 4096u);

  // Available is (free + inactive + purgeable) pages times the page size over 1e9: (12345 + 100000
  // + 2000) × 16384 / 1e9 ≈ 1.873 GB. Active and speculative pages are left out. Without a free
  // count there is no result, but a free count alone suffices.
  auto gb = vm_stat_available_gb(kVmStat);
  ASSERT_TRUE(gb);
  EXPECT_DOUBLE_EQ(*gb, (12345.0 + 100000.0 + 2000.0) * 16384.0 / 1e9);
  EXPECT_FALSE(vm_stat_available_gb("Pages active: 5.\n"));
  EXPECT_DOUBLE_EQ(*vm_stat_available_gb("Pages free: 1000."), 1000.0 * 4096 / 1e9);
}

// Surrounding whitespace and a leading '+' are accepted. A minus sign, empty text, trailing words,
// and 2^64 (one past the 64-bit range) are refused.
TEST(Sysctl, Values) {
  EXPECT_EQ(parse_sysctl_value("68719476736\n"), 68719476736u);
  EXPECT_EQ(parse_sysctl_value("  +12 "), 12u);
  EXPECT_EQ(parse_sysctl_value("-1"), std::nullopt);
  EXPECT_EQ(parse_sysctl_value(""), std::nullopt);
  EXPECT_EQ(parse_sysctl_value("12 cores"), std::nullopt);
  EXPECT_EQ(parse_sysctl_value("18446744073709551616"), std::nullopt);
}

// Meminfo values are in kB and come back multiplied by 1024. The key must match whole, so "Mem"
// finds nothing. CPU lists expand inclusive ranges and refuse a descending range or non-numbers.
TEST(LinuxFacts, MeminfoAndCpuLists) {
  constexpr const char* kMeminfo =
      "MemTotal:       32768000 kB\nMemFree:         1000000 kB\nMemAvailable:   16000000 kB\n";
  EXPECT_EQ(parse_meminfo_bytes(kMeminfo, "MemTotal"), 32768000ull * 1024);
  EXPECT_EQ(parse_meminfo_bytes(kMeminfo, "MemAvailable"), 16000000ull * 1024);
  EXPECT_EQ(parse_meminfo_bytes(kMeminfo, "Mem"), std::nullopt);
  EXPECT_EQ(parse_meminfo_bytes("MemTotal: lots kB\n", "MemTotal"), std::nullopt);

  EXPECT_EQ(parse_cpu_list("0-3,8,10-11\n"), (std::vector<unsigned>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(parse_cpu_list("5"), (std::vector<unsigned>{5}));
  EXPECT_EQ(parse_cpu_list("3-1"), std::nullopt);
  EXPECT_EQ(parse_cpu_list("a-b"), std::nullopt);

  // Two threads per core on cores 0 and 1, one package; a hybrid part lists its performance CPUs.
  std::vector<CpuTopology> cpus{{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 0, 1}, {4, 0, 8}, {5, 0, 9}, {6, 1, 0}};
  // Physical cores are the distinct pairs of each entry's second and third fields: (0,0), (0,1),
  // (0,8), (0,9) and (1,0) give 5. Restricted to first fields 0-3, only (0,0) and (0,1) remain,
  // giving 2.
  EXPECT_EQ(count_physical_cores(cpus, std::nullopt), 5u);
  EXPECT_EQ(count_physical_cores(cpus, std::vector<unsigned>{0, 1, 2, 3}), 2u);
}

// Builds a fake root holding proc and sys files, which read_linux_memory_facts reads beneath the
// given path.
class FactsTree : public ::testing::Test {
 protected:
  void put(const std::string& rel, const std::string& text) { tf::testing::write_file(root_ / rel, text); }
  tf::testing::TempDir tmp_{"facts"};
  std::filesystem::path root_ = tmp_.path() / "root";  // not made yet
};

// 134217728 kB × 1024 is exactly 128 GiB. The online list 0-3 leaves cpu4 out, and core_id cpu/2
// pairs CPUs 0-1 and 2-3. That gives two performance cores and a {3, 2} budget.
TEST_F(FactsTree, ReadsMeminfoAndTopology) {
  put("proc/meminfo", "MemTotal:       134217728 kB\nMemAvailable:   100000000 kB\n");
  put("sys/devices/system/cpu/online", "0-3\n");
  for (int cpu = 0; cpu < 5; ++cpu) {
    put("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id", "0\n");
    put("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_id", std::to_string(cpu / 2) + "\n");
  }
  auto facts = read_linux_memory_facts(root_);
  EXPECT_EQ(facts.total_bytes, 128 * kGiB);
  ASSERT_TRUE(facts.available_gb);
  EXPECT_DOUBLE_EQ(*facts.available_gb, 100000000.0 * 1024 / 1e9);
  EXPECT_EQ(facts.performance_cores, 2u);  // cpu4 is offline
  EXPECT_EQ(facts.wired_limit_mb, std::nullopt);
  EXPECT_EQ(compute_memory_budget(facts), (MemoryBudget{3, 2}));
}

// An empty root yields no total and the {2, 1} fallback. A MemTotal of 1000 kB with no
// MemAvailable gives {1, 1}.
TEST_F(FactsTree, NothingReadableGivesTheFallback) {
  auto facts = read_linux_memory_facts(root_);
  EXPECT_EQ(facts.total_bytes, std::nullopt);
  EXPECT_EQ(compute_memory_budget(facts), (MemoryBudget{2, 1}));
  put("proc/meminfo", "MemTotal:       1000 kB\n");
  EXPECT_EQ(compute_memory_budget(read_linux_memory_facts(root_)), (MemoryBudget{1, 1}));
}

}  // namespace
}  // namespace tallowfinch::stack
