// Lines per second of the pull run's stream processing over a large recorded pull stream, beside
// a floor: parsing each of the same lines into a JSON value. Prints the ratio (processing ÷ floor)
// at the end; above 1 means the processing reads lines faster than a plain parse does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nightweave_core/model_manager/download.hpp"
#include "tf/json.hpp"

namespace {

namespace dl = nightweave_core::model_manager::download;

struct Recorded {
  std::vector<std::string> chunks;  // as the transport hands them over
  std::vector<std::string> lines;   // the same lines, one by one
};

// A pull of several layers with a progress line per completed step, as the runtime streams it;
// most chunks hold one line, every seventh chunk holds three.
const Recorded& recorded() {
  static const Recorded r = [] {
    Recorded out;
    out.lines.push_back(R"({"status":"pulling manifest"})");
    for (int layer = 0; layer < 5; ++layer) {
      const std::string digest = fmt::format("{:064x}", 0x6a0746a1ec1aULL * (layer + 1));
      const std::uint64_t total = 2019377376ULL / (layer + 1);
      for (int step = 0; step <= 20000; ++step) {
        out.lines.push_back(fmt::format(R"({{"status":"pulling {}","digest":"sha256:{}","total":{},"completed":{}}})",
                                        digest.substr(0, 12), digest, total, total / 20000 * step));
      }
    }
    out.lines.push_back(R"({"status":"verifying sha256 digest"})");
    out.lines.push_back(R"({"status":"writing manifest"})");
    out.lines.push_back(R"({"status":"success"})");
    std::size_t i = 0;
    while (i < out.lines.size()) {
      const std::size_t take = (out.chunks.size() % 7 == 6) ? 3 : 1;
      std::string chunk;
      for (std::size_t k = 0; k < take && i < out.lines.size(); ++k, ++i) chunk += out.lines[i] + "\n";
      out.chunks.push_back(std::move(chunk));
    }
    return out;
  }();
  return r;
}

void BM_PullStreamProcessing(benchmark::State& state) {
  const auto& r = recorded();
  dl::DownloadSession session;
  for (auto _ : state) {
    for (const auto& chunk : r.chunks) benchmark::DoNotOptimize(dl::apply_pull_chunk(session, "llama3.2:3b", chunk));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * r.lines.size()));
}

void BM_FloorJsonParse(benchmark::State& state) {
  const auto& r = recorded();
  for (auto _ : state) {
    for (const auto& line : r.lines) {
      auto v = tf::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * r.lines.size()));
}

BENCHMARK(BM_PullStreamProcessing)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FloorJsonParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each run's lines per second to report the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double processing = reporter.rates["BM_PullStreamProcessing/min_time:2.000"];
  const double floor = reporter.rates["BM_FloorJsonParse/min_time:2.000"];
  std::printf("lines: %zu in %zu chunks\n", recorded().lines.size(), recorded().chunks.size());
  std::printf("pull stream processing: %.0f lines/s\nfloor (JSON parse of each line): %.0f lines/s\n", processing,
              floor);
  if (floor > 0) std::printf("ratio processing/floor: %.2f\n", processing / floor);
  benchmark::Shutdown();
  return 0;
}
