#pragma once
// Helpers for the runtime manager's process tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tf/json.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/wait.hpp"

namespace tarn_runtime_manager::testing {

using tf::testing::eventually;
using tf::testing::listening;
using tf::testing::read_file;

// The stand-in member's report: one JSON value per line.
std::vector<tf::json::Value> read_report(const std::filesystem::path& path);
// The start lines (those with a "role"), waiting until there are at least n.
std::vector<tf::json::Value> wait_for_starts(const std::filesystem::path& path, std::size_t n);
// The pids that reported a TERM they ignored.
std::vector<std::uint32_t> term_events(const std::filesystem::path& path);

// Gone for good: no longer signalable (zombies are reaped by the namespace's first process).
bool gone(std::uint32_t pid);

// The pids of the live processes (zombies excluded) whose executable is the given file.
std::vector<std::uint32_t> processes_running(const std::filesystem::path& executable);

}  // namespace tarn_runtime_manager::testing
