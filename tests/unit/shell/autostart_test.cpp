/*
 * Tests Autostart, which writes and removes a desktop entry named after the application inside an
 * autostart folder. It builds the Exec line from an executable and quoted arguments, and takes its
 * folder from XDG_CONFIG_HOME when none is given. Each test gets a fresh temporary folder whose
 * "d" subfolder does not exist beforehand.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tf/shell/autostart.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tf::shell {
namespace {
namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) { return tf::testing::read_file(p); }
  tf::testing::TempDir tmp{"tf-shell"};
  fs::path dir = tmp.path() / "d";  // not made yet
};

TEST_F(AutostartTest, EnableWritesEntryAndDisableRemovesIt) {
  // enable() must create the missing folder. The executable path, which contains a space, is
  // quoted in Exec along with each argument.
  Autostart autostart("tallowFinch", {"--minimized"}, AutostartOptions{dir.string(), "/opt/tallow finch/bin/app"});
  EXPECT_FALSE(autostart.is_enabled().value());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled().value());
  std::string text = read(dir / "tallowFinch.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/tallow finch/bin/app\" \"--minimized\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=tallowFinch\n"), std::string::npos);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled().value());
  EXPECT_TRUE(autostart.disable());  // already off
}

// Worked escaping as it appears in the file: a quote, '$', '`' or '\' inside an argument gains a
// backslash that is itself doubled. So '$' becomes \\$, '\' becomes \\\\, and '%' becomes "%%".
TEST_F(AutostartTest, ExecQuotesReservedCharacters) {
  Autostart autostart("x", {"50%", "a\"b"}, AutostartOptions{dir.string(), std::nullopt});
  std::string text = autostart.entry_text("/p/$HOME`x`\\y");
  EXPECT_NE(text.find("Exec=\"/p/\\\\$HOME\\\\`x\\\\`\\\\\\\\y\" \"50%%\" \"a\\\\\"b\"\n"), std::string::npos) << text;
}

// With no folder given, the entry goes to XDG_CONFIG_HOME/autostart/<name>.desktop.
TEST_F(AutostartTest, FolderFollowsXdgConfigHome) {
  tf::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.string());
  Autostart autostart("tallowFinch", {}, AutostartOptions{});
  EXPECT_EQ(autostart.entry_path(), (dir / "autostart" / "tallowFinch.desktop").string());
}

}  // namespace
}  // namespace tf::shell
