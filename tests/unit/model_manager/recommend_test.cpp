// The recommendation over every tier boundary, budget and fallback, with the built-in catalog.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "nightweave_core/model_manager/recommender.hpp"

namespace nightweave_core::model_manager::recommend {
namespace {

using probe::GpuClass;
using Ids = std::vector<std::string>;

// NaN and infinity are fed into the capacity fields to show that tiers, budgets and totals still
// come out finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a capacity with a fixed OS and core count and no named GPUs. VRAM defaults to 0 and the
// GPU count to 1.
HostCapacity host(GpuClass cls, double ram, double disk, double vram = 0, std::uint32_t count = 1) {
  HostCapacity c;
  c.os = "macos";
  c.cpu_cores = 8;
  c.total_ram_gb = ram;
  c.free_disk_gb = disk;
  c.gpu_class = cls;
  c.gpu_count = count;
  c.total_vram_gb = vram;
  return c;
}

std::vector<std::string> ids_of(const std::vector<RecommendedModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// An empty list is shown as a dash so that no table cell is blank.
std::string joined(const Ids& ids) { return ids.empty() ? "—" : fmt::format("{}", fmt::join(ids, ", ")); }

// kModerate is the catalog's T2 warm set and kGenerous its T3 set, with download totals of
// 0.3+5+4.7+4+4.7 = 18.7 and 18.7+9+7.5 = 35.2. Without phi4:14b the total is 26.2.
const Ids kModerate = {"nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "qwen2.5-coder:7b"};
const Ids kGenerous = {"nomic-embed-text", "granite4.1:8b",    "qwen2.5:7b",      "gemma4:e4b",
                       "phi4:14b",         "qwen2.5-coder:7b", "mistral-nemo:12b"};
const Ids kGenerousNoPhi4 = {"nomic-embed-text", "granite4.1:8b",    "qwen2.5:7b",
                             "gemma4:e4b",       "qwen2.5-coder:7b", "mistral-nemo:12b"};
const Ids kFallback = {"llama3.2:3b"};

// Expected results for one host: tier, warm ids, optional ids and the download total.
struct Row {
  const char* what;
  HostCapacity capacity;
  HardwareTier tier;
  Ids warm;
  Ids optional;
  double total;
};

// The total sums only the warm set: apple 36 GB gives 35.2 even with two optional judges. At 16
// GB, phi4:14b is the one generous model whose min_ram_gb, 12, exceeds the 11.6 RAM budget that
// budgets_for gives. It is left out, giving 26.2. With a disk budget of 0 or NaN, the warm set is
// llama3.2:3b alone, and its 2.0 is counted even when it exceeds the free disk.
TEST(Recommend, TableOverTiersBudgetsAndFallbacks) {
  const auto apple = GpuClass::apple_metal;
  const auto nvidia = GpuClass::nvidia_cuda;
  const Row rows[] = {
      {"apple 16 GB, 200 free", host(apple, 16, 200), HardwareTier::T2, kGenerousNoPhi4, {}, 26.2},
      {"apple 36 GB, 500 free",
       host(apple, 36, 500),
       HardwareTier::T3,
       kGenerous,
       {"granite4.1:30b", "qwen2.5:32b"},
       35.2},
      {"apple 24 GB, 30 free (greedy skips phi4)",
       host(apple, 24, 30),
       HardwareTier::T2,
       kModerate,
       {"mistral-nemo:12b"},
       18.7},
      {"apple 8 GB, 3 free (disk budget 2)", host(apple, 8, 3), HardwareTier::T1, {"nomic-embed-text"}, {}, 0.3},
      {"apple 8 GB, 1 free (fallback)", host(apple, 8, 1), HardwareTier::T1, kFallback, {}, 2.0},
      {"apple 8 GB, 0.5 free (fallback)", host(apple, 8, 0.5), HardwareTier::T1, kFallback, {}, 2.0},
      {"apple 4 GB (RAM budget 2)", host(apple, 4, 200), HardwareTier::T0, {"nomic-embed-text"}, {}, 0.3},
      {"apple 7.99 GB", host(apple, 7.99, 200), HardwareTier::T0, {"nomic-embed-text"}, {"phi3:mini"}, 0.3},
      {"apple 15.99 GB", host(apple, 15.99, 200), HardwareTier::T1, kGenerousNoPhi4, {}, 26.2},
      {"apple 35.99 GB", host(apple, 35.99, 200), HardwareTier::T2, kGenerous, {"granite4.1:30b", "qwen2.5:32b"}, 35.2},
      {"amd 8 GB VRAM, 32 GB RAM", host(GpuClass::amd, 32, 200, 8), HardwareTier::T0, kGenerous, {"phi3:mini"}, 35.2},
      {"no GPU, 16 GB", host(GpuClass::none, 16, 200), HardwareTier::T1, kGenerousNoPhi4, {}, 26.2},
      {"no GPU, 16.5 GB", host(GpuClass::none, 16.5, 200), HardwareTier::T0, kGenerous, {"phi3:mini"}, 35.2},
      {"no GPU, 8 GB", host(GpuClass::none, 8, 200), HardwareTier::T1, {"nomic-embed-text"}, {}, 0.3},
      {"cpu only, 12 GB",
       host(GpuClass::cpu_only, 12, 200),
       HardwareTier::T1,
       {"nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "qwen2.5-coder:7b"},
       {},
       18.7},
      {"nvidia 2 GPUs, 48 VRAM, 64 RAM", host(nvidia, 64, 500, 48, 2), HardwareTier::T4, kGenerous, {}, 35.2},
      {"nvidia 1 GPU, 48 VRAM, 64 RAM",
       host(nvidia, 64, 500, 48, 1),
       HardwareTier::T3,
       kGenerous,
       {"granite4.1:30b", "qwen2.5:32b"},
       35.2},
      {"nvidia 2 GPUs, 40 VRAM", host(nvidia, 64, 500, 40, 2), HardwareTier::T4, kGenerous, {}, 35.2},
      {"nvidia 2 GPUs, 39.99 VRAM",
       host(nvidia, 64, 500, 39.99, 2),
       HardwareTier::T3,
       kGenerous,
       {"granite4.1:30b", "qwen2.5:32b"},
       35.2},
      {"nvidia 22 VRAM",
       host(nvidia, 64, 500, 22),
       HardwareTier::T3,
       kGenerous,
       {"granite4.1:30b", "qwen2.5:32b"},
       35.2},
      {"nvidia 21.99 VRAM",
       host(nvidia, 64, 500, 21.99),
       HardwareTier::T2,
       kGenerous,
       {"granite4.1:30b", "qwen2.5:32b"},
       35.2},
      {"nvidia 12 VRAM, 16 RAM", host(nvidia, 16, 500, 12), HardwareTier::T2, kGenerousNoPhi4, {}, 26.2},
      {"nvidia 11.99 VRAM, 16 RAM", host(nvidia, 16, 500, 11.99), HardwareTier::T1, kGenerousNoPhi4, {}, 26.2},
      {"free disk 19.99",
       host(apple, 16, 19.99),
       HardwareTier::T2,
       {"nomic-embed-text", "granite4.1:8b"},
       {"gemma4:e4b", "mistral-nemo:12b"},
       5.3},
      {"free disk 20", host(apple, 16, 20), HardwareTier::T2, kModerate, {}, 18.7},
      {"free disk 99.99", host(apple, 16, 99.99), HardwareTier::T2, kModerate, {"mistral-nemo:12b"}, 18.7},
      {"free disk 100", host(apple, 16, 100), HardwareTier::T2, kGenerousNoPhi4, {}, 26.2},
      // values that are not numbers
      {"free disk NaN (generous, budget 0)", host(apple, 16, kNaN), HardwareTier::T2, kFallback, {}, 2.0},
      {"RAM NaN (budget 2, T0)", host(apple, kNaN, 200), HardwareTier::T0, {"nomic-embed-text"}, {}, 0.3},
      {"nvidia VRAM NaN (RAM rule)", host(nvidia, 64, 500, kNaN, 2), HardwareTier::T0, kGenerous, {"phi3:mini"}, 35.2},
      {"everything NaN", host(nvidia, kNaN, kNaN, kNaN, 2), HardwareTier::T0, kFallback, {}, 2.0},
      {"RAM and disk infinite",
       host(apple, kInf, kInf),
       HardwareTier::T3,
       kGenerous,
       {"granite4.1:30b", "qwen2.5:32b"},
       35.2},
  };

  // All rows run against the embedded catalog, so its numbers drive every expected total.
  const auto catalog = ModelCatalog::embedded();
  std::string table = "| host | tier | warm set | optional set | total GB |\n|---|---|---|---|---|\n";
  for (const auto& row : rows) {
    const Recommendation r = recommend(row.capacity, catalog);
    EXPECT_EQ(r.tier, row.tier) << row.what;
    EXPECT_EQ(ids_of(r.warm_set), row.warm) << row.what;
    EXPECT_EQ(ids_of(r.optional_set), row.optional) << row.what;
    // Totals are sums of doubles, so they are compared within 1e-9 rather than exactly.
    EXPECT_NEAR(r.total_download_gb, row.total, 1e-9) << row.what;
    EXPECT_TRUE(std::isfinite(r.total_download_gb)) << row.what;
    // warm_model_ids must list the same ids, in the same order, as the warm set.
    EXPECT_EQ(warm_model_ids(r), row.warm) << row.what;
    // The table is printed for reading and is not checked.
    table += fmt::format("| {} | {} | {} | {} | {} |\n", row.what, hardware_tier_name(r.tier),
                         joined(ids_of(r.warm_set)), joined(ids_of(r.optional_set)), r.total_download_gb);
  }
  // Written to standard output so the table shows in the test log.
  std::cout << table;
}

// NaN inputs give fixed values: a RAM budget of 2 and VRAM and disk budgets of 0. Free disk of 200
// gives 199 and of 1 gives 0. The GPU budget is present only for GPU classes: for Apple it equals
// the RAM budget, for NVIDIA the VRAM budget. It is absent for none and cpu_only.
TEST(Recommend, BudgetsTakeTheOtherOperandOfNaN) {
  struct Case {
    HostCapacity capacity;
    double ram, vram, disk;
    std::optional<double> gpu;
  } cases[] = {
      {host(GpuClass::apple_metal, 16, 200, 0), 11.6, 0, 199, 11.6},
      {host(GpuClass::nvidia_cuda, 4, 1, 48), 2, 43.2, 0, 43.2},
      {host(GpuClass::amd, kNaN, kNaN, kNaN), 2, 0, 0, 0},
      {host(GpuClass::none, 32, 200, 8), 25.2, 7.2, 199, std::nullopt},
      {host(GpuClass::cpu_only, 32, 200, 8), 25.2, 7.2, 199, std::nullopt},
  };
  for (const auto& c : cases) {
    const Budgets b = budgets_for(c.capacity);
    EXPECT_NEAR(b.ram, c.ram, 1e-9);
    EXPECT_NEAR(b.vram, c.vram, 1e-9);
    EXPECT_NEAR(b.disk, c.disk, 1e-9);
    // Presence is checked before the value, so a missing GPU budget stops the case instead of
    // being dereferenced.
    ASSERT_EQ(b.gpu.has_value(), c.gpu.has_value());
    if (b.gpu) {
      EXPECT_NEAR(*b.gpu, *c.gpu, 1e-9);
    }
  }
}

// ghost:1b has no catalog entry and is dropped. phi4:14b and mistral-nemo:12b need 9.0 + 7.5 =
// 16.5 GB, inside the disk budget of 100 for 101 free.
TEST(Recommend, EachModelIsTestedAloneAndUnknownIdsAreDropped) {
  auto catalog = ModelCatalog::embedded();
  // A disk set naming an unknown model and a model that fits only alone.
  catalog.disk_warm_sets["generous"] = {"ghost:1b", "phi4:14b", "mistral-nemo:12b"};
  const auto r = recommend(host(GpuClass::apple_metal, 64, 101), catalog);
  EXPECT_EQ(ids_of(r.warm_set), (Ids{"phi4:14b", "mistral-nemo:12b"}));  // 16.5 GB together, budget 100
  // With no disk set the tier's warm list is used.
  catalog.disk_warm_sets.clear();
  EXPECT_EQ(ids_of(recommend(host(GpuClass::none, 16, 200), catalog).warm_set),
            (Ids{"nomic-embed-text", "granite4.1:8b"}));
  // When even the fallback is unknown the warm set is empty, and nothing fails.
  catalog.models.clear();
  const auto empty = recommend(host(GpuClass::none, 8, 200), catalog);
  EXPECT_TRUE(empty.warm_set.empty());
  EXPECT_EQ(empty.total_download_gb, 0.0);
}

// The classes are constrained below 20, moderate from 20 up to but not including 100, and generous
// from 100. NaN counts as generous and a negative value as constrained.
TEST(Recommend, DiskClassBoundaries) {
  EXPECT_EQ(disk_class_for(19.999), "constrained");
  EXPECT_EQ(disk_class_for(20), "moderate");
  EXPECT_EQ(disk_class_for(99.999), "moderate");
  EXPECT_EQ(disk_class_for(100), "generous");
  EXPECT_EQ(disk_class_for(kNaN), "generous");
  EXPECT_EQ(disk_class_for(-5), "constrained");
}

}  // namespace
}  // namespace nightweave_core::model_manager::recommend
