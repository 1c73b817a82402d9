// Where the members' URLs and the bind host come from: environment, config.json, built-in.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/app_support_dir.hpp"
#include "core/config.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::core {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class ConfigFolder : public ::testing::Test {
 protected:
  void config(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }
  tf::testing::TempDir tmp_{"stack-config"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(ConfigFolder, VaneUrlLookupOrder) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> config_text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"variable wins, trimmed",
       {{"TF_VANE_URL", "  https://v.example/ \t"}},
       R"({"vane_url":"https://c"})",
       "https://v.example/"},
      {"blank variable falls to config, slash kept",
       {{"TF_VANE_URL", "   "}},
       R"({"vane_url":" https://cfg.example/ "})",
       "https://cfg.example/"},
      {"unicode white space counts as blank",
       {{"TF_VANE_URL", "\u00a0\u3000"}},
       std::nullopt,
       std::string(kBuiltinVaneUrl)},
      {"no config file", {}, std::nullopt, std::string(kBuiltinVaneUrl)},
      {"config not JSON", {}, "{vane_url:", std::string(kBuiltinVaneUrl)},
      {"config key not a string", {}, R"({"vane_url":5})", std::string(kBuiltinVaneUrl)},
      {"config key blank", {}, R"({"vane_url":"  "})", std::string(kBuiltinVaneUrl)},
      {"config is an array", {}, R"(["vane_url"])", std::string(kBuiltinVaneUrl)},
      {"other keys ignored", {}, R"({"x":1,"vane_url":"https://c"})", "https://c"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "config.json");
    if (c.config_text) config(*c.config_text);
    EXPECT_EQ(resolve_vane_url(env_of(c.env), dir_), c.expected) << c.what;
  }
}

TEST_F(ConfigFolder, UpdateManifestUrl) {
  EXPECT_EQ(update_manifest_url(env_of({}), dir_),
            "https://downloads.olvendra.com/tallowFinch/darwin-aarch64/public/latest.json");
  config("not json");
  EXPECT_EQ(update_manifest_url(env_of({}), dir_), std::string(kBuiltinUpdateManifestUrl));
  config(R"({"update_manifest_url":"https://m/latest.json","vane_url":"https://v"})");
  EXPECT_EQ(update_manifest_url(env_of({}), dir_), "https://m/latest.json");
  EXPECT_EQ(update_manifest_url(env_of({{"TARN_UPDATE_MANIFEST_URL", " https://e "}}), dir_), "https://e");
  // Each URL reads its own variable only.
  EXPECT_EQ(update_manifest_url(env_of({{"TF_VANE_URL", "https://x"}}), dir_), "https://m/latest.json");
}

TEST(SchedulerBindHost, TrimmedOrLoopback) {
  EXPECT_EQ(scheduler_bind_host(env_of({})), "127.0.0.1");
  EXPECT_EQ(scheduler_bind_host(env_of({{"TF_SCHEDULER_BIND_HOST", "  0.0.0.0 "}})), "0.0.0.0");
  EXPECT_EQ(scheduler_bind_host(env_of({{"TF_SCHEDULER_BIND_HOST", " \t"}})), "127.0.0.1");
  EXPECT_EQ(scheduler_bind_host(env_of({{"TF_SCHEDULER_BIND_HOST", ""}})), "127.0.0.1");
}

TEST(EnvSwitch, OnlyExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"1 ", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, active] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars["TF_STACK_ONLY"] = *value;
    EXPECT_EQ(env_switch_active(env_of(vars), "TF_STACK_ONLY"), active) << value.value_or("<unset>");
  }
}

TEST(ProcessEnv, InvalidUtf8CountsAsUnset) {
  tf::testing::ScopedEnv vars;
  vars.set("TF_TEST_BAD_TEXT", "\xff\xfe");
  vars.set("TF_TEST_GOOD_TEXT", "1");
  auto env = process_env();
  EXPECT_EQ(env("TF_TEST_BAD_TEXT"), std::nullopt);
  EXPECT_EQ(env("TF_TEST_GOOD_TEXT"), "1");
}

TEST(AppSupportDir, UnderHome) {
  tf::testing::ScopedEnv env;
  env.set("HOME", "/tmp/some home");
  EXPECT_EQ(app_support_dir(), std::filesystem::path("/tmp/some home/Library/Application Support/tallowFinch"));
}

}  // namespace
}  // namespace tallowfinch::core
