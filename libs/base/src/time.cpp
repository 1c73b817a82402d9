/*
 * Formats a time point as an RFC 3339 UTC timestamp with milliseconds, cut down rather than
 * rounded: 1.9996 s after the epoch gives 1970-01-01T00:00:01.999Z.
 */
#include "tf/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tf {

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a plain cast, keeps millis within 0..999 for times before the epoch too.
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  auto millis = (ms - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string now_rfc3339_utc_millis() { return rfc3339_utc_millis(std::chrono::system_clock::now()); }

}  // namespace tf
