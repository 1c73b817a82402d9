// Where the members' URLs and the bind host come from: environment, config.json, built-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "core/app_support_dir.hpp"
#include "core/config.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/thread_start.hpp"

namespace tallowfinch::core {
namespace {

// Builds an EnvLookup over a fixed map that the returned lambda owns by move-capture, so the
// lookup stays valid after the argument is gone. A name absent from the map reads as unset
// (nullopt), while a name mapped to "" reads as an empty string; the bind-host test relies on
// telling these two apart.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map is keyed by std::string without a transparent comparator, so find needs a
    // std::string built from the view.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Gives each test a fresh temporary folder that stands in as the support directory passed to the
// lookups.
class ConfigFolder : public ::testing::Test {
 protected:
  // The temporary ofstream truncates any earlier content and closes at the end of the statement,
  // so the whole text is on disk before the next lookup reads it.
  void config(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }
  tf::testing::TempDir tmp_{"stack-config"};
  // Members initialise in declaration order, so tmp_ exists before its path() is taken here;
  // declaring dir_ first would read an unconstructed TempDir.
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
    // Removing the file first means a case without config text sees no file at all rather than the
    // previous case's file; removing a missing path just returns false.
    std::filesystem::remove(dir_ / "config.json");
    if (c.config_text) config(*c.config_text);
    // c.what names the failing row, since every row runs inside one test.
    EXPECT_EQ(resolve_vane_url(env_of(c.env), dir_), c.expected) << c.what;
  }
}

TEST_F(ConfigFolder, UpdateManifestUrl) {
  // The folder has no config.json yet and the environment is empty, so this pins the built-in
  // manifest URL to this literal.
  EXPECT_EQ(update_manifest_url(env_of({}), dir_),
            "https://downloads.olvendra.com/tallowFinch/darwin-aarch64/public/latest.json");
  config("not json");
  EXPECT_EQ(update_manifest_url(env_of({}), dir_), std::string(kBuiltinUpdateManifestUrl));
  // One file serves both URLs, and each lookup takes only its own key.
  config(R"({"update_manifest_url":"https://m/latest.json","vane_url":"https://v"})");
  EXPECT_EQ(update_manifest_url(env_of({}), dir_), "https://m/latest.json");
  // A set variable beats the file and is trimmed, like the vane variable.
  EXPECT_EQ(update_manifest_url(env_of({{"TARN_UPDATE_MANIFEST_URL", " https://e "}}), dir_), "https://e");
  // Each URL reads its own variable only.
  EXPECT_EQ(update_manifest_url(env_of({{"TF_VANE_URL", "https://x"}}), dir_), "https://m/latest.json");
}

// config.json kept in a dotfile manager: a link to a regular file is read; a link to a FIFO, a
// device or nothing, and a file that does not read, fall to the built-in URL with one line naming
// the file and why (never its content), and nothing waits on what is there. A missing file is the
// usual case and says nothing. Each lookup runs on a thread of its own within a generous bound.
TEST(ConfigFile, ReadThroughALinkAndEveryFileIgnoredIsLogged) {
  namespace fs = std::filesystem;
  // The "secret" value is a marker: every case that writes this text lets the check after the
  // lookup prove the file's content never reaches the log.
  const std::string held = R"({"vane_url":"https://linked.example","secret":"do-not-log"})";
  struct Case {
    const char* what;
    // make puts whatever the case needs at the config path, using the dotfiles folder for any link
    // target.
    std::function<void(const fs::path& config, const fs::path& dotfiles)> make;
    std::string expected;  // the URL
    std::string line;      // the line's reason; empty: no line
  };
  const Case cases[] = {
      {"a link to a regular file",
       [&](const fs::path& config, const fs::path& dotfiles) {
         std::ofstream(dotfiles / "config.json") << held;
         // create_symlink takes the target first and the link second, so config becomes a link
         // into the dotfiles folder.
         fs::create_symlink(dotfiles / "config.json", config);
       },
       "https://linked.example", ""},
      {"a link to a FIFO",
       [](const fs::path& config, const fs::path& dotfiles) {
         // An ASSERT inside this lambda returns only from the lambda, so a failed mkfifo records a
         // failure while the loop still goes on to the next case.
         ASSERT_EQ(::mkfifo((dotfiles / "fifo").c_str(), 0600), 0);
         fs::create_symlink(dotfiles / "fifo", config);
       },
       std::string(kBuiltinVaneUrl), "not a regular file: a FIFO"},
      {"a link to a device", [](const fs::path& config, const fs::path&) { fs::create_symlink("/dev/zero", config); },
       std::string(kBuiltinVaneUrl), "not a regular file: a device"},
      {"a link to a missing file",
       [](const fs::path& config, const fs::path& dotfiles) { fs::create_symlink(dotfiles / "gone.json", config); },
       std::string(kBuiltinVaneUrl), "not a regular file: a link to a missing file"},
      {"a FIFO in its place",
       [](const fs::path& config, const fs::path&) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); },
       std::string(kBuiltinVaneUrl), "not a regular file: a FIFO"},
      {"not JSON", [&](const fs::path& config, const fs::path&) { std::ofstream(config) << "{" << held; },
       std::string(kBuiltinVaneUrl), "not JSON (invalid JSON text)"},
      {"not an object", [&](const fs::path& config, const fs::path&) { std::ofstream(config) << "[" << held << "]"; },
       std::string(kBuiltinVaneUrl), "not a JSON object"},
      {"missing", [](const fs::path&, const fs::path&) {}, std::string(kBuiltinVaneUrl), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh folders for each case keep a link or FIFO left by one case from changing the next.
    tf::testing::TempDir support("config-support");
    tf::testing::TempDir dotfiles("config-dotfiles");
    const fs::path config = support.path() / "config.json";
    c.make(config, dotfiles.path());

    // Capture starts after make, so only lines written by the lookup are compared.
    tf::testing::LogCapture log;
    // One lookup of the members' two URLs: one read, one line.
    auto urls = std::make_shared<MemberUrls>();
    // The result lives in a shared_ptr and the folder path is copied into the lambda. If the bound
    // is exceeded while the thread is still running, its late write then lands in an object that
    // is still alive instead of in this loop's stack frame.
    ASSERT_TRUE(tf::testing::ends_within_bound([urls, dir = support.path()] { *urls = member_urls(env_of({}), dir); }));
    EXPECT_EQ(urls->vane_url, c.expected);
    if (c.line.empty()) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    } else {
      // The expected line is the prefix, the full path, " ignored: " and the reason, then a
      // newline. In the FIFO case it ends with "ignored: not a regular file: a FIFO\n".
      EXPECT_EQ(log.lines(), std::vector<std::string>{"[tallowfinch] configuration file " + config.string() +
                                                      " ignored: " + c.line + "\n"});
    }
    // This check runs for every case, including the ones where the file was read successfully.
    EXPECT_EQ(log.text().find("do-not-log"), std::string::npos);
  }
}

// Each lookup reads the file once, for all the URLs it needs, and only when a variable leaves one to
// it; each read that ignores the file says so, the file mended is read.
TEST(ConfigFile, EachLookupThatIgnoresTheFileSaysSoOnce) {
  tf::testing::TempDir support("config-support");
  const auto config = support.path() / "config.json";
  // "[]" is valid JSON but not an object, so every lookup that reads it ignores it and logs.
  std::ofstream(config) << "[]";
  struct Case {
    const char* what;
    std::function<void()> look_up;
    std::size_t lines;
  };
  // member_urls with an empty environment reads the file once for both URLs, giving one line. With
  // only TF_VANE_URL set, the manifest URL still needs the file, giving one line. With both
  // variables set, the file is never read, giving zero lines.
  const Case cases[] = {
      {"the members' two URLs", [&] { (void)member_urls(env_of({}), support.path()); }, 1},
      {"one URL", [&] { (void)resolve_vane_url(env_of({}), support.path()); }, 1},
      {"one URL left to the file",
       [&] {
         (void)member_urls(env_of({{"TF_VANE_URL", "https://v"}}), support.path());
       },
       1},
      {"both URLs set",
       [&] {
         (void)member_urls(env_of({{"TF_VANE_URL", "https://v"}, {"TARN_UPDATE_MANIFEST_URL", "https://m"}}),
                           support.path());
       },
       0},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the counts from adding up across cases.
    tf::testing::LogCapture log;
    c.look_up();
    // On a mismatch, the captured text is added to the failure message.
    EXPECT_EQ(log.lines().size(), c.lines) << c.what << ": " << log.text();
  }
  tf::testing::LogCapture log;
  // Mending the file shows that an earlier ignored read is not remembered: the next lookup reads
  // it again, returns both values and logs nothing.
  std::ofstream(config) << R"({"vane_url":"https://fixed","update_manifest_url":"https://m"})";
  const MemberUrls urls = member_urls(env_of({}), support.path());
  EXPECT_EQ(urls.vane_url, "https://fixed");
  EXPECT_EQ(urls.update_manifest_url, "https://m");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(SchedulerBindHost, TrimmedOrLoopback) {
  // An unset, empty or all-white-space variable falls to loopback; any other value is trimmed.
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
    // The nullopt row leaves the variable out of the map, so it reads as unset.
    if (value) vars["TF_STACK_ONLY"] = *value;
    EXPECT_EQ(env_switch_active(env_of(vars), "TF_STACK_ONLY"), active) << value.value_or("<unset>");
  }
}

TEST(ProcessEnv, InvalidUtf8CountsAsUnset) {
  // process_env reads the real process environment, so the variables are set on the process
  // through ScopedEnv for this test.
  tf::testing::ScopedEnv vars;
  vars.set("TF_TEST_BAD_TEXT", "\xff\xfe");
  vars.set("TF_TEST_GOOD_TEXT", "1");
  auto env = process_env();
  // Bytes that do not form UTF-8 text read the same as an unset variable.
  EXPECT_EQ(env("TF_TEST_BAD_TEXT"), std::nullopt);
  EXPECT_EQ(env("TF_TEST_GOOD_TEXT"), "1");
}

TEST(AppSupportDir, UnderHome) {
  tf::testing::ScopedEnv env;
  // A space in HOME is kept as it is in the joined path.
  env.set("HOME", "/tmp/some home");
  EXPECT_EQ(app_support_dir(), std::filesystem::path("/tmp/some home/Library/Application Support/tallowFinch"));
}

}  // namespace
}  // namespace tallowfinch::core
