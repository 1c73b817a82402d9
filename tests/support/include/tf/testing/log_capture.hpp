#pragma once
// Captures the program's diagnostic lines (tf::diag) for as long as it lives, instead of letting
// them reach standard error. One capture at a time: a second one while another is active throws
// std::logic_error. Lines are kept as written, "[tallowfinch] ...\n"; any thread may log.
//
//   tf::testing::LogCapture log;
//   run_the_thing();
//   EXPECT_EQ(log.lines(), (std::vector<std::string>{"[tallowfinch] started\n"}));

#include <string>
#include <vector>

namespace tf::testing {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Every line so far, in order.
  std::vector<std::string> lines() const;
  // Every line so far, joined.
  std::string text() const;
  // Forgets the lines so far.
  void clear();
  // Lets lines reach standard error again; the lines captured so far stay readable until the
  // next capture starts.
  void stop();

 private:
  bool active_ = true;
};

}  // namespace tf::testing
