// The process table parser and the path tests the reaper is built on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tarn_runtime_manager/process_table.hpp"
#include "tarn_runtime_manager/singleton_lock.hpp"

namespace tarn_runtime_manager {
namespace {

// A row is three unsigned 32-bit numbers, a state word, then a command taken as the rest of the
// line. Fields may be split by spaces, tabs or a no-break space, and leading white space is
// skipped. A single leading "+" is allowed on a number, but a sign, a suffix or a second "+" is
// not. The command keeps its own spacing and must not be blank.
TEST(ProcessTableParse, Rows) {
  struct Case {
    const char* line;
    std::optional<ProcessRow> expected;
  } cases[] = {
      {"  101     1   101 Ss   /b/tallowFinch.app/Contents/MacOS/tallowfinch --x",
       ProcessRow{101, 1, 101, "Ss", "/b/tallowFinch.app/Contents/MacOS/tallowfinch --x"}},
      {"7 1 7 S /usr/bin/sleep   100  ", ProcessRow{7, 1, 7, "S", "/usr/bin/sleep   100  "}},
      {"\t+8\t+1\t8\tZ\t[member] <defunct>", ProcessRow{8, 1, 8, "Z", "[member] <defunct>"}},
      {"4294967295 0 0 R x", ProcessRow{4294967295u, 0, 0, "R", "x"}},
      {"9\xC2\xA0"
       "1 9 S /a b",
       ProcessRow{9, 1, 9, "S", "/a b"}},    // U+00A0 separates fields too
      {"4294967296 1 1 S x", std::nullopt},  // beyond 32 bits
      {"-5 1 1 S x", std::nullopt},
      {"5 1x 1 S x", std::nullopt},
      {"++5 1 1 S x", std::nullopt},
      {"5 1 1 S", std::nullopt},      // missing command
      {"5 1 1 S    ", std::nullopt},  // command only white space
      {"5 1 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_process_row(c.line), c.expected) << c.line;
  }
}

TEST(ProcessTableParse, LinesCarriageReturnsAndLastLine) {
  // "\r\n" counts as a line end, lines that do not parse or are empty are dropped, and a last line
  // without a newline is still read. Three rows survive.
  auto rows = parse_process_table("1 0 1 S /sbin/init\r\nbroken line\n2 1 2 S /bin/a\n\n3 1 3 R /bin/b");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].command, "/sbin/init");
  EXPECT_EQ(rows[1].pid, 2u);
  EXPECT_EQ(rows[2].command, "/bin/b");
  // Invalid UTF-8 is replaced, the row kept.
  auto lossy = parse_process_table("4 1 4 S /bin/\xff\n");
  ASSERT_EQ(lossy.size(), 1u);
  // The invalid byte becomes U+FFFD, encoded as the three bytes EF BF BD.
  EXPECT_EQ(lossy[0].command, "/bin/\xEF\xBF\xBD");
}

// Containment is decided per path component after lexical ".." resolution, not by string prefix.
// So "app2" and "ap" are not inside "app", and ".." that climbs out of the folder fails. A
// relative path never lies under an absolute folder, and an empty folder contains nothing.
TEST(BundlePaths, LiesUnderComparesComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool expected;
  } cases[] = {
      {"/x/tallowFinch.app/Contents/Resources/ollama", "/x/tallowFinch.app", true},
      {"/x/tallowFinch.app", "/x/tallowFinch.app", true},
      {"/x/tallowFinch.app2/Contents/a", "/x/tallowFinch.app", false},
      {"/x/tallowFinch.ap", "/x/tallowFinch.app", false},
      {"/x/tallowFinch.app/Contents/MacOS/../Resources/tf-engine/tf-engine", "/x/tallowFinch.app/Contents/MacOS",
       false},
      {"/x/tallowFinch.app/Contents/MacOS/../Resources/tf-engine/tf-engine", "/x/tallowFinch.app", true},
      {"/x/tallowFinch.app/../evil/bin", "/x/tallowFinch.app", false},
      {"relative/tallowFinch.app/x", "/x/tallowFinch.app", false},
      {"/x/tallowFinch.app/", "/x/tallowFinch.app/", true},
      {"/anything", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lies_under(c.path, c.folder), c.expected) << c.path << " under " << c.folder;
  }
}

// Only the first word of the command line is compared, and it must be the bundle's own
// Contents/MacOS binary. Another binary inside the bundle, another bundle, a blank command or an
// empty bundle path all give false.
TEST(BundlePaths, MainAppBinary) {
  const char* bundle = "/A/tallowFinch.app";
  EXPECT_TRUE(cmd_is_main_app_binary("/A/tallowFinch.app/Contents/MacOS/tallowfinch --minimized", bundle));
  EXPECT_FALSE(cmd_is_main_app_binary("/A/tallowFinch.app/Contents/Resources/tf-engine/tf-engine node", bundle));
  EXPECT_FALSE(cmd_is_main_app_binary("/A/tallowFinch.app/Contents/MacOS/tallowfinch", ""));
  EXPECT_FALSE(cmd_is_main_app_binary("   ", bundle));
  EXPECT_FALSE(cmd_is_main_app_binary("/A/tallowFinch.app2/Contents/MacOS/tallowfinch", bundle));
  EXPECT_EQ(first_word("  /a/b  c"), "/a/b");
  EXPECT_EQ(first_word(""), "");
}

// Zero and any value of 2147483648 or more would be zero or negative once converted to a signed
// 32-bit pid. Such values must be rejected before they reach kill.
TEST(ProcessHelpers, ValuesThatAreNotPidsNeverReachASignal) {
  // kill(0, 0) and kill(-1, 0) would succeed; neither value is a process.
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(4294967295u));
  EXPECT_FALSE(pid_alive(2147483648u));
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
  // Refused outright: these would otherwise hit our group, every process, or us.
  kill_pid_with_signal(0, SIGKILL);
  kill_pid_with_signal(4294967295u, SIGKILL);
  kill_pid_with_signal(static_cast<std::uint32_t>(::getpid()), SIGKILL);
  // The test reaching this point shows the three kill calls did nothing, including the one aimed
  // at this process.
  SUCCEED();  // still running
}

// Surrounding white space and one leading "+" are accepted, and the value must be decimal and fit
// in 32 bits unsigned. Inner spaces, hex, signs and empty text give nullopt.
TEST(SingletonLockText, PidParsing) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"12345", 12345u},           {"12345\n", 12345u},          {"  +7 \t", 7u},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"abc", std::nullopt},
      {"-5", std::nullopt},        {"", std::nullopt},           {"12 34", std::nullopt},
      {"+", std::nullopt},         {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_lock_pid(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tarn_runtime_manager
