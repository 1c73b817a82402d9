#pragma once
// The node's credit counters: an all-time total and the counters of one local calendar day.

#include <chrono>
#include <cstdint>
#include <string>

namespace nightweave_core::credit {

struct CreditLedger {
  std::string day;                // the local date the day's counters belong to, "%Y-%m-%d"
  std::uint64_t total_cents = 0;  // never reset
  std::uint64_t today_cents = 0;
  std::uint64_t today_tokens = 0;
  std::uint32_t today_jobs = 0;

  // Moves the ledger to the local date of `now`: a new date zeroes the day's counters.
  void ensure_day(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
};

// The local date (the machine's time zone) of t, written "%Y-%m-%d".
std::string local_date(std::chrono::system_clock::time_point t);

}  // namespace nightweave_core::credit
