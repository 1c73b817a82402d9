// The user's folders: one rule for HOME and the XDG folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "tf/platform/user_folders.hpp"

namespace tf::platform {
namespace {

// Sets (or, with nullopt, unsets) environment variables for one test and restores them after.
class Env {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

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
  Env env;
  env.set("HOME", std::nullopt);
  const auto database = home_folder();
  ASSERT_TRUE(database.has_value());
  ASSERT_TRUE(database->is_absolute());
  for (const Case& c : cases) {
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data);
    env.set("XDG_CONFIG_HOME", c.config);
    const std::string label = c.home.value_or("(unset)");
    EXPECT_EQ(home_folder(), c.want_home.empty() ? *database : std::filesystem::path(c.want_home)) << label;
    EXPECT_EQ(data_home(), c.want_data.empty() ? *database / ".local/share" : std::filesystem::path(c.want_data))
        << label;
    EXPECT_EQ(config_home(), c.want_config.empty() ? *database / ".config" : std::filesystem::path(c.want_config))
        << label;
  }
}

}  // namespace
}  // namespace tf::platform
