// The directory search that stands in for the metadata search: its prunes over a fixture tree,
// and the six-second bound with a search that hangs.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "install_guard/duplicates.hpp"
#include "tf/platform/process.hpp"
#include "tf/testing/bundle_folder.hpp"
#include "tf/testing/wait.hpp"

namespace tallowfinch::install_guard {
namespace {

namespace fs = std::filesystem;
using tf::testing::make_bundle;
using tf::testing::read_file;
using tf::testing::TempDir;

TEST(Search, FindsBundlesAndPrunesTrashAndVersionControl) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_bundle(root / "Applications/tallowFinch.app");
  // A bundle nested inside another bundle is absent from the expected set, so it must not be
  // reported.
  make_bundle(root / "Applications/tallowFinch.app/Contents/Helpers/Inner.app");
  // These four bundles sit in a desktop trash, a per-volume .Trash-0, a .Trash folder and a .git
  // folder; all are expected to be pruned.
  make_bundle(root / "home/.local/share/Trash/files/tallowFinch.app");
  make_bundle(root / "home/disk/.Trash-0/files/tallowFinch.app");
  make_bundle(root / "home/.Trash/tallowFinch.app");
  make_bundle(root / "home/proj/.git/tallowFinch.app");
  make_bundle(root / "home/Downloads/tallowFinch.app");
  // A name with a space and a dollar sign must come back verbatim as one output line.
  make_bundle(root / "home/Downloads/with space $x.app");
  // search_arguments builds find's arguments for both roots; bounded_search runs the program and
  // yields its output, checked here as one path per line.
  const auto output = bounded_search("/usr/bin/find", search_arguments({root / "Applications", root / "home"}));
  ASSERT_TRUE(output);
  std::set<std::string> lines;
  std::istringstream in(*output);
  // A set makes the comparison independent of find's traversal order.
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::set<std::string>{(root / "Applications/tallowFinch.app").string(),
                                          (root / "home/Downloads/tallowFinch.app").string(),
                                          (root / "home/Downloads/with space $x.app").string()}));
}

TEST(Search, AHangingSearchIsCutAtSixSecondsAndOnlyItsCandidatesAreLost) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  make_bundle(root / "home/Downloads/tallowFinch.app");
  make_bundle(root / "Volumes/Ext/tallowFinch.app");
  const fs::path pid_file = root / "pid";
  // The shell prints the Ext candidate at once, starts a background sleep in its own process
  // group, writes that sleep's pid, then waits on it, so the search never ends by itself.
  const std::string script = "echo '" + (root / "Volumes/Ext/tallowFinch.app").string() +
                             "'; sleep 1000 & echo $! > '" + pid_file.string() + "'; wait";
  ScanEnv env;
  env.layout = {root / "Applications", root / "Volumes"};
  // An empty mount table and the layout leave the workspace and the search as the only sources of
  // candidates.
  env.mounts = [] { return std::string(); };
  env.workspace = [&] { return std::vector<fs::path>{root / "home/Downloads/tallowFinch.app"}; };
  env.search = [&] { return bounded_search("/bin/sh", {"-c", script}); };
  // The hanging search is cut off, so its printed Ext line is dropped and only the workspace copy
  // remains.
  const auto copies = find_duplicate_copies(env);
  EXPECT_EQ(copies, (std::vector<DuplicateCopy>{{root / "home/Downloads/tallowFinch.app", DuplicateAction::trash}}));
  const std::string grandchild = read_file(pid_file);
  ASSERT_FALSE(grandchild.empty());
  std::string stat;
  // The test treats an empty read of /proc/<pid>/stat as the grandchild having gone; it must
  // vanish within 5 s, showing the whole group was killed and not just the shell.
  EXPECT_TRUE(tf::testing::eventually(
      [&] {
        stat = read_file("/proc/" + std::to_string(std::stoi(grandchild)) + "/stat");
        return stat.empty();
      },
      std::chrono::seconds(5)))
      << "the hanging search's group was not killed: " << stat;

  // In time, the same search's candidates count; a failing one's do not.
  env.search = [&] {
    return bounded_search("/bin/sh", {"-c", "echo '" + (root / "Volumes/Ext/tallowFinch.app").string() + "'"});
  };
  // The same line from a search that finishes in time adds the Ext copy: two copies.
  EXPECT_EQ(find_duplicate_copies(env).size(), 2u);
  env.search = [&] {
    return bounded_search("/bin/sh", {"-c", "echo '" + (root / "Volumes/Ext/tallowFinch.app").string() + "'; exit 1"});
  };
  // A search that prints the line but exits 1 counts for nothing: only the workspace copy remains.
  EXPECT_EQ(find_duplicate_copies(env).size(), 1u);
}

}  // namespace
}  // namespace tallowfinch::install_guard
