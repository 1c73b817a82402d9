#pragma once
// Calendar time as RFC 3339 text.

#include <chrono>
#include <string>

namespace tf {

// "2026-06-01T12:00:00.123Z": UTC, milliseconds, suffix "Z".
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);
std::string now_rfc3339_utc_millis();

}  // namespace tf
