// The node runtime's counters, the credit day and the receipt chain.
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "nightweave_core/agent/node_runtime.hpp"

namespace nightweave_core::agent {
namespace {

using Clock = std::chrono::system_clock;

TEST(NodeRuntime, FreshSnapshotIsEmpty) {
  NodeRuntime rt;
  auto s = rt.snapshot();
  EXPECT_GE(s.uptime_seconds, 0.0);
  EXPECT_TRUE(s.models.empty());
  EXPECT_FALSE(s.last_job_at.has_value());
  EXPECT_FALSE(s.last_job_age_seconds.has_value());
  EXPECT_EQ(s.inflight_count, 0);
  EXPECT_EQ(s.receipts_written, 0u);
  // Every counter is unsigned, so the sum is zero only if each one is.
  EXPECT_EQ(s.total_cents + s.today_cents + s.today_tokens + s.today_jobs, 0u);
}

TEST(NodeRuntime, ReceiptsBookCreditAndNegativeFiguresAddNothing) {
  NodeRuntime rt;
  rt.record_receipt(7, 120);
  auto s = rt.snapshot();
  EXPECT_EQ(s.total_cents, 7u);
  EXPECT_EQ(s.today_cents, 7u);
  EXPECT_EQ(s.today_jobs, 1u);
  EXPECT_EQ(s.today_tokens, 120u);
  EXPECT_EQ(s.receipts_written, 1u);
  ASSERT_TRUE(s.last_job_at.has_value());
  // last_job_at is a UTC time with milliseconds and a trailing Z.
  EXPECT_TRUE(std::regex_match(*s.last_job_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  // Negative cents and tokens add nothing, yet the receipt still counts as a job and as written.
  rt.record_receipt(-5, -3);
  s = rt.snapshot();
  EXPECT_EQ(s.total_cents, 7u);
  EXPECT_EQ(s.today_tokens, 120u);
  EXPECT_EQ(s.today_jobs, 2u);
  EXPECT_EQ(s.receipts_written, 2u);
}

TEST(NodeRuntime, TheDayTurnsOverAtLocalMidnight) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // -1 lets mktime work out daylight saving for the date, so the computed midnight is right on a
  // changeover day.
  local.tm_isdst = -1;
  auto midnight = Clock::from_time_t(std::mktime(&local));
  Clock::time_point fake = midnight - std::chrono::seconds(1);
  // The runtime reads the time through this callable; capturing fake by reference lets the test
  // move the clock between calls.
  NodeRuntime rt([&] { return fake; });
  rt.record_receipt(10, 100);
  fake = midnight + std::chrono::seconds(1);
  rt.record_receipt(3, 30);
  auto s = rt.snapshot();
  EXPECT_EQ(s.total_cents, 13u);
  // The receipt from a second before midnight stays in the total but leaves today's cents, tokens
  // and jobs.
  EXPECT_EQ(s.today_cents, 3u);
  EXPECT_EQ(s.today_tokens, 30u);
  EXPECT_EQ(s.today_jobs, 1u);
}

TEST(NodeRuntime, ParentHashChain) {
  NodeRuntime rt;
  // A given argument wins even when empty. Only nullopt falls back to the stored hash, and taking
  // it neither clears nor replaces it, so "abc" comes back again at the end.
  EXPECT_EQ(rt.take_parent_hash(std::nullopt), "");
  rt.set_last_receipt_hash("abc");
  EXPECT_EQ(rt.take_parent_hash(std::nullopt), "abc");
  EXPECT_EQ(rt.take_parent_hash(std::string()), "");
  EXPECT_EQ(rt.take_parent_hash(std::string("def")), "def");
  EXPECT_EQ(rt.take_parent_hash(std::nullopt), "abc");
}

TEST(NodeRuntime, JobsInFlightNeverGoBelowZero) {
  NodeRuntime rt;
  // Finishing with no job in flight leaves the count at zero.
  rt.job_finished();
  EXPECT_EQ(rt.snapshot().inflight_count, 0);
  rt.job_started();
  auto s = rt.snapshot();
  EXPECT_EQ(s.inflight_count, 1);
  // job_started sets the time the age is measured from, but not last_job_at.
  EXPECT_TRUE(s.last_job_age_seconds.has_value());
  // A started job that fails books nothing.
  EXPECT_FALSE(s.last_job_at.has_value());
  EXPECT_EQ(s.receipts_written, 0u);
  rt.job_finished();
  rt.job_finished();
  EXPECT_EQ(rt.snapshot().inflight_count, 0);
}

TEST(NodeRuntime, SetModelsReplacesTheList) {
  NodeRuntime rt;
  rt.set_models({"a", "b"});
  EXPECT_EQ(rt.snapshot().models, (std::vector<std::string>{"a", "b"}));
  rt.set_models({});
  EXPECT_TRUE(rt.snapshot().models.empty());
}

}  // namespace
}  // namespace nightweave_core::agent
