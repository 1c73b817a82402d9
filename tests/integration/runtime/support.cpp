/*
 * Reads the newline-separated JSON report that launched members write, picks out start lines and
 * term events, and scans /proc for processes by executable. Every reader parses the whole file
 * afresh, so wait_for_starts simply re-reads until enough start lines exist.
 */
#include "support.hpp"

#include <sstream>

#include "tarn_runtime_manager/process_table.hpp"
#include "tf/platform/process.hpp"

namespace tarn_runtime_manager::testing {

std::vector<tf::json::Value> read_report(const std::filesystem::path& path) {
  std::vector<tf::json::Value> out;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    // A line that does not parse is dropped, not treated as an error.
    auto v = tf::json::parse(line);
    if (v) out.push_back(std::move(v).value());
  }
  return out;
}

std::vector<tf::json::Value> wait_for_starts(const std::filesystem::path& path, std::size_t n) {
  std::vector<tf::json::Value> starts;
  eventually([&] {
    // Cleared on each poll because the whole report is re-read; the result of eventually is not
    // checked, so fewer than n lines may come back.
    starts.clear();
    for (auto& v : read_report(path)) {
      if (v.contains("role")) starts.push_back(v);
    }
    return starts.size() >= n;
  });
  return starts;
}

std::vector<std::uint32_t> term_events(const std::filesystem::path& path) {
  std::vector<std::uint32_t> out;
  for (auto& v : read_report(path)) {
    if (v.value("event", "") == "term") out.push_back(v["pid"].get<std::uint32_t>());
  }
  return out;
}

std::vector<std::uint32_t> processes_running(const std::filesystem::path& executable) {
  std::vector<std::uint32_t> out;
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(executable, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are processes; names such as self are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    auto exe = tf::platform::process_executable(static_cast<pid_t>(pid));
    if (exe && *exe == wanted) out.push_back(pid);
  }
  return out;
}

bool gone(std::uint32_t pid) { return !pid_alive(pid); }

}  // namespace tarn_runtime_manager::testing
