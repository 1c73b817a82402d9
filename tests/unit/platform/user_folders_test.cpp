// The user's folders: one rule for HOME and the XDG folders.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tf/platform/user_folders.hpp"
#include "tf/testing/env.hpp"

namespace tf::platform {
namespace {

TEST(UserFolders, HomeAndXdgFoldersByOneRule) {
  struct Case {
    std::optional<std::string> home, data, config;
    std::string want_home, want_data, want_config;  // "" : the password database's home
  };
  const Case cases[] = {
      {"/h", std::nullopt, std::nullopt, "/h", "/h/.local/share", "/h/.config"},
      {"/h", "/d", "/c", "/h", "/d", "/c"},
      {"/h", "relative", "", "/h", "/h/.local/share", "/h/.config"},  // XDG folders must be absolute
      {"", std::nullopt, std::nullopt, "", "", ""},                   // empty HOME: the database
      {"relative/home", std::nullopt, std::nullopt, "", "", ""},      // relative HOME: the database
      {std::nullopt, "/d", std::nullopt, "", "/d", ""},
  };
  tf::testing::ScopedEnv env;
  env.set("HOME", std::nullopt);
  const auto database = home_folder();
  ASSERT_TRUE(database.is_absolute());
  for (const Case& c : cases) {
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data);
    env.set("XDG_CONFIG_HOME", c.config);
    const std::string label = c.home.value_or("(unset)");
    EXPECT_EQ(home_folder(), c.want_home.empty() ? database : std::filesystem::path(c.want_home)) << label;
    EXPECT_EQ(data_home(), c.want_data.empty() ? database / ".local/share" : std::filesystem::path(c.want_data))
        << label;
    EXPECT_EQ(config_home(), c.want_config.empty() ? database / ".config" : std::filesystem::path(c.want_config))
        << label;
  }
}

}  // namespace
}  // namespace tf::platform
