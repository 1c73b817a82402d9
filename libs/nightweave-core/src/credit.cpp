/*
 * Ties the credit ledger's daily counters to the local calendar day and zeroes them whenever that
 * day's text changes.
 */
#include "nightweave_core/credit.hpp"

#include <ctime>

namespace nightweave_core::credit {

std::string local_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char text[16];
  // The ten-character date fits in 16 bytes. If strftime fails it returns 0, which yields an empty
  // string.
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, n);
}

void CreditLedger::ensure_day(std::chrono::system_clock::time_point now) {
  std::string today = local_date(now);
  if (today == day) return;
  day = std::move(today);
  today_cents = 0;
  today_tokens = 0;
  today_jobs = 0;
}

}  // namespace nightweave_core::credit
