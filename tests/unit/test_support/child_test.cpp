// A child's environment and its start: overrides, removals and dropped prefixes; standard error
// appended to a log; the first line of standard output.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <string>

#include "tf/testing/child.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"

namespace {

using tf::testing::Environment;

// Returns the value of name in the list, or nullopt if it is absent; a name listed twice fails the
// test, so each name must appear only once in the environment.
std::optional<std::string> value_in(const Environment& env, const std::string& name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : env) {
    if (k == name) {
      EXPECT_FALSE(found) << name << " appears twice";
      found = v;
    }
  }
  return found;
}

TEST(ChildEnvironment, OverridesRemovesAndDropsPrefixes) {
  // ScopedEnv puts these variables back when the test ends, so the parent's environment is left as
  // it was.
  tf::testing::ScopedEnv scoped;
  scoped.set("TFCHILD_KEPT", "kept=with=equals");
  scoped.set("TFCHILD_REPLACED", "old");
  scoped.set("TFCHILD_REMOVED", "gone");
  scoped.set("TFCHILDDROP_A", "a");
  scoped.set("TFCHILDDROP_SET", "inherited");

  // A nullopt override removes a variable, even one that was never set, and an empty string sets
  // it to empty. The TFCHILDDROP_ prefix removes inherited names, but not a name that is also
  // given as an override.
  const Environment env = tf::testing::child_environment({{"TFCHILD_REPLACED", "new"},
                                                          {"TFCHILD_REMOVED", std::nullopt},
                                                          {"TFCHILD_ABSENT", std::nullopt},
                                                          {"TFCHILDDROP_SET", "given"},
                                                          {"TFCHILD_ADDED", ""}},
                                                         {"TFCHILDDROP_"});

  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"TFCHILD_KEPT", "kept=with=equals"},
      {"TFCHILD_REPLACED", "new"},
      {"TFCHILD_REMOVED", std::nullopt},
      {"TFCHILD_ABSENT", std::nullopt},
      {"TFCHILDDROP_A", std::nullopt},  // dropped by its prefix
      {"TFCHILDDROP_SET", "given"},     // a prefix drops inherited values only
      {"TFCHILD_ADDED", ""},
  };
  // Each expected value is looked up in the built list, so a missing entry and a removed entry
  // both show as nullopt.
  for (const auto& c : cases) EXPECT_EQ(value_in(env, c.name), c.want) << c.name;
  // The inherited variables come first, the overrides after them.
  auto at = [&](const std::string& name) {
    // This is a position in the list; a name that is not found gives env.size().
    return std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; }) - env.begin();
  };
  // TFCHILD_KEPT is only inherited and TFCHILD_ADDED is only an override, so KEPT must sit earlier
  // in the list.
  EXPECT_LT(at("TFCHILD_KEPT"), at("TFCHILD_ADDED"));
}

TEST(StartChild, AppendsStandardErrorAndReadsTheFirstLine) {
  tf::testing::TempDir dir{"tf-child-test"};
  const auto log = dir.path() / "child.log";
  tf::testing::write_file(log, "earlier\n");

  tf::platform::SpawnOptions options;
  options.program = "/bin/sh";
  // The shell writes the variable to standard error, then two lines to standard output; only the
  // first of those two lines should come back.
  options.args = {"-c", "echo \"$TFCHILD_WORD\" >&2; echo 'port=41 ready'; echo second"};
  // child_environment carries the inherited variables plus TFCHILD_WORD, which the shell then
  // echoes.
  options.env = tf::testing::child_environment({{"TFCHILD_WORD", "to the log"}});
  options.clear_env = true;
  options.stderr_append = log;
  auto started = tf::testing::start_child(options, true);
  ASSERT_TRUE(started.ok()) << started.error().display();
  EXPECT_EQ(started->first_line, "port=41 ready");
  int status = 0;
  // Reaping the child ensures its write to the log has finished before the log is read.
  ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
  // Standard error was added after the existing line rather than replacing it.
  EXPECT_EQ(tf::testing::read_file(log), "earlier\nto the log\n");

  options.program = dir.path() / "missing";
  // A program path that does not exist makes start_child return an error instead of a started
  // child.
  EXPECT_FALSE(tf::testing::start_child(options).ok());
}

}  // namespace
