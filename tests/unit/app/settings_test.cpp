// The settings record between the page, memory and the store file, driven through the command table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/command_rows.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/shell_app.hpp"
#include "state/app_state.hpp"
#include "state/settings_store.hpp"
#include "tf/testing/env.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::app {
namespace {

using tf::testing::FakeApp;
using tf::testing::read_file;
using tf::testing::TempDir;
using tf::testing::write_file;

nightweave_core::crypto::NodeKeys keys_of(std::uint8_t fill) {
  std::vector<std::uint8_t> k(32, fill);
  return {k, k, k, k};
}

// A record with every field away from its default.
tallowfinch::state::AppSettings full_record() {
  tallowfinch::state::AppSettings s =
      tallowfinch::state::settings_snapshot(*tallowfinch::state::app_state_new(nullptr));
  s.scheduler_url = "https://scheduler.test";
  s.enroll_token = "enroll";
  s.node_id = "node-1";
  s.node_name = "desk";
  s.models_ready = true;
  s.warm_models = {"llama3.2:3b", "qwen2.5:7b"};
  s.policy.idle_threshold_minutes = 9;
  s.policy.schedule_start_hour = 22;
  s.policy.user_paused = true;
  s.autostart = true;
  s.joined = true;
  s.consent.granted_at = "2026-01-01T00:00:00.000Z";
  s.consent.version = "2026.06.1";
  s.engine_enabled = false;
  s.min_allowed_build = 42;
  s.revoked_update_signers = {"old-signer"};
  return s;
}

struct Fixture {
  Fixture() = default;
  explicit Fixture(const std::filesystem::path& store_folder) : folder(store_folder) {}
  TempDir dir;
  std::filesystem::path folder = dir.path();
  std::shared_ptr<FakeApp> shared_app = std::make_shared<FakeApp>(folder);
  FakeApp& app = *shared_app;
  Context ctx = make_context(shared_app, tallowfinch::state::app_state_new(shared_app->store),
                             std::make_shared<tallowfinch::state::RuntimeSlots>(), tf::testing::inline_executor());
  core::CommandTable table{ctx.executor, command_rows(ctx)};

  core::Reply call(const std::string& name, tf::json::Value args = tf::json::Value::object()) {
    std::optional<core::Reply> out;
    EXPECT_TRUE(table.dispatch(
        core::Call{name, core::CallArgs{std::move(args), false}, [&](core::Reply r) { out = std::move(r); }}));
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : core::Reply(tf::err(std::string("no reply")));
  }
  tallowfinch::state::AppSettings memory() const { return tallowfinch::state::settings_snapshot(*ctx.state); }
  std::filesystem::path file() const { return app.store->path(); }
};

// The fields that their own commands and flows own (the membership, the consent, pause and
// instant-off, autostart) put into memory as full_record() has them, as those flows would have:
// a page's save keeps them, so a saved full_record() is then the whole record in memory and file.
void flows_set_their_fields(Fixture& f) {
  const auto full = full_record();
  f.ctx.state->settings.write([&](tallowfinch::state::AppSettings& s) {
    s.scheduler_url = full.scheduler_url;
    s.enroll_token = full.enroll_token;
    s.node_id = full.node_id;
    s.joined = full.joined;
    s.consent = full.consent;
    s.policy.user_paused = full.policy.user_paused;
    s.policy.instant_off = full.policy.instant_off;
    s.autostart = full.autostart;
  });
}

tf::json::Value settings_arg(const tallowfinch::state::AppSettings& s) {
  tf::json::Value args = tf::json::Value::object();
  args["settings"] = *tf::json::parse(tallowfinch::state::settings_reply_text(s));
  return args;
}

TEST(Settings, WholeRecordRoundTripWithoutKeys) {
  Fixture f;
  flows_set_their_fields(f);
  // Keys that the keystore read put into memory, and other keys that a page sends.
  f.ctx.state->settings.write([](tallowfinch::state::AppSettings& s) { s.keys = keys_of(7); });
  auto sent = full_record();
  auto sent_args = settings_arg(sent);
  sent_args["settings"]["keys"] = *tf::json::parse(tf::json::to_json_text(keys_of(9)));

  auto saved = f.call("save_settings", sent_args);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), "null");

  // The file holds the record under "settings", without keys.
  auto stored = tf::json::parse(read_file(f.file()));
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->contains("settings"));
  EXPECT_FALSE((*stored)["settings"].contains("keys"));
  EXPECT_EQ(read_file(f.file()).find("keys"), std::string::npos);

  // Memory keeps its own keys whatever the page sent; no reply carries them.
  auto expected = sent;
  expected.keys = keys_of(7);
  EXPECT_EQ(f.memory(), expected);
  auto got = f.call("get_settings");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().find("keys"), std::string::npos);
  EXPECT_EQ(got.value(), tallowfinch::state::settings_reply_text(sent));

  // A fresh process loads the file at start-up (pause and instant-off included) and reads the same
  // record back.
  Fixture g(f.dir.path());
  tallowfinch::state::load_settings_at_startup(*g.ctx.state);
  auto loaded = g.call("load_persisted");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), tallowfinch::state::settings_reply_text(sent));
  EXPECT_EQ(g.memory(), sent);
}

TEST(Settings, FreshStartWithoutStoreFile) {
  Fixture f;
  auto before = f.memory();
  auto loaded = f.call("load_persisted");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), tallowfinch::state::settings_reply_text(before));
  EXPECT_EQ(f.memory(), before);
  EXPECT_FALSE(std::filesystem::exists(f.file()));
  tallowfinch::state::load_settings_at_startup(*f.ctx.state);
  EXPECT_EQ(f.memory(), before);
}

TEST(Settings, LoadPersistedTakesTheKeystoreKeysNotTheFiles) {
  Fixture f;
  auto record = full_record();
  tf::json::Value stored = tf::json::Value::object();
  stored["settings"] = tf::json::Codec<tallowfinch::state::AppSettings>::to_value(record);
  stored["settings"]["keys"] = tf::json::Codec<nightweave_core::crypto::NodeKeys>::to_value(keys_of(3));
  write_file(f.file(), tf::json::to_text(stored));

  auto with_gate = tallowfinch::state::load_settings_from_store(*f.ctx.state, [] { return std::optional(keys_of(5)); });
  ASSERT_TRUE(with_gate.ok());
  EXPECT_EQ(with_gate->keys, keys_of(5));
  EXPECT_EQ(f.memory().keys, keys_of(5));
  // The reply never shows them.
  EXPECT_EQ(f.call("load_persisted").value().find("keys"), std::string::npos);
}

// Pause and instant-off are switched in memory; the next load_persisted must not revert them.
TEST(Settings, LoadPersistedKeepsThePauseAndInstantOffInMemory) {
  Fixture f;
  auto stored = tallowfinch::state::fresh_app_settings();
  stored.node_name = "from the file";
  ASSERT_TRUE(tallowfinch::state::persist_settings(*f.app.store, stored).ok());
  ASSERT_TRUE(f.call("set_paused", {{"paused", true}}).ok());
  ASSERT_TRUE(f.call("set_instant_off", {{"off", true}}).ok());
  ASSERT_TRUE(f.call("load_persisted").ok());
  EXPECT_EQ(f.memory().node_name, "from the file");
  EXPECT_TRUE(f.memory().policy.user_paused);
  EXPECT_TRUE(f.memory().policy.instant_off);
  ASSERT_TRUE(f.call("set_instant_off", {{"off", false}}).ok());
  ASSERT_TRUE(f.call("load_persisted").ok());
  EXPECT_FALSE(f.memory().policy.instant_off);
}

TEST(Settings, UnreadableStoredRecordLeavesMemory) {
  struct Case {
    const char* file;
    const char* load_error;  // "{file}" stands for the store file's path
  } cases[] = {
      {R"({"settings":{"scheduler_url":"https://x","autostart":true,"joined":false}})", "missing field `policy`"},
      {R"({"settings":{}})", "missing field `scheduler_url`"},
      {R"({"settings":3})", "invalid type: integer `3`, expected struct AppSettings"},
      {"{not json", "cannot parse {file}: invalid JSON text"},
      {"[1,2]", "{file} does not hold a JSON object"},
  };
  for (const auto& c : cases) {
    Fixture f;
    flows_set_their_fields(f);
    f.ctx.state->settings.write([](tallowfinch::state::AppSettings& s) { s.node_name = "in memory"; });
    auto before = f.memory();
    write_file(f.file(), c.file);

    auto loaded = f.call("load_persisted");
    ASSERT_FALSE(loaded.ok()) << c.file;
    std::string expected = c.load_error;
    if (auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, f.file().string());
    EXPECT_EQ(loaded.error(), expected);
    EXPECT_EQ(f.memory(), before) << c.file;
    EXPECT_FALSE(std::filesystem::exists(f.app.store->unreadable_path()));

    // At start-up the same file leaves memory alone and is kept beside the store, with a line naming
    // it (and nothing of what it holds).
    tf::testing::LogCapture log;
    tallowfinch::state::load_settings_at_startup(*f.ctx.state);
    log.stop();
    EXPECT_EQ(f.memory(), before) << c.file;
    EXPECT_EQ(read_file(f.app.store->unreadable_path()), c.file);
    EXPECT_NE(log.text().find(f.app.store->unreadable_path().string()), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("https://x"), std::string::npos) << log.text();

    // A later save replaces the store; the kept copy stays.
    ASSERT_TRUE(f.call("save_settings", settings_arg(full_record())).ok());
    EXPECT_EQ(read_file(f.app.store->unreadable_path()), c.file);
    auto reread = tallowfinch::state::load_settings_from_store(*f.ctx.state, {});
    ASSERT_TRUE(reread.ok()) << reread.error().display();
    EXPECT_EQ(*reread, full_record());
  }
}

TEST(Settings, OtherStoreKeysSurviveASave) {
  Fixture f;
  write_file(f.file(), R"({"other":{"a":1}})");
  ASSERT_TRUE(f.call("save_settings", settings_arg(full_record())).ok());
  auto stored = *tf::json::parse(read_file(f.file()));
  EXPECT_EQ(tf::json::to_text(stored["other"]), R"({"a":1})");
  // Only the store file is left in the folder: the temporary file was renamed into place.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Settings, SaveSettingsArgumentErrorsChangeNothing) {
  struct Case {
    const char* args;
    const char* expected;
  } cases[] = {
      {"{}",
       "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
      {R"({"settings":{"scheduler_url":"https://x"}})",
       "invalid args `settings` for command `save_settings`: missing field `policy`"},
      {R"({"settings":null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto before = f.memory();
    auto r = f.call("save_settings", *tf::json::parse(c.args));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(f.memory(), before);
    EXPECT_FALSE(std::filesystem::exists(f.file()));
  }
}

TEST(Settings, SetAutostart) {
  {
    Fixture f;
    f.app.autostart_facility.failure = "cannot write the autostart entry";
    auto r = f.call("set_autostart", *tf::json::parse(R"({"enabled":true})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot write the autostart entry");
    EXPECT_FALSE(f.memory().autostart);
    EXPECT_FALSE(std::filesystem::exists(f.file()));
  }
  {
    Fixture f;
    auto on = f.call("set_autostart", *tf::json::parse(R"({"enabled":true})"));
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(on.value(), "null");
    EXPECT_TRUE(f.memory().autostart);
    auto stored = *tf::json::parse(read_file(f.file()));
    EXPECT_EQ(stored["settings"]["autostart"], true);
    ASSERT_TRUE(f.call("set_autostart", *tf::json::parse(R"({"enabled":false})")).ok());
    EXPECT_EQ(f.app.autostart_facility.calls, (std::vector<std::string>{"enable", "disable"}));
    EXPECT_FALSE(f.memory().autostart);
  }
  {
    // A store that cannot be written (a folder in its file's place): the store's text.
    Fixture f;
    std::filesystem::create_directory(f.file());
    auto r = f.call("set_autostart", *tf::json::parse(R"({"enabled":true})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot read " + f.file().string() + ": Is a directory");
  }
}

// Without the shell (before it is attached) start at login fails either way with the application's
// own text, and the record and the store stay as they were.
TEST(Settings, SetAutostartWithoutTheShell) {
  TempDir dir;
  ShellApp app;
  auto store = std::make_shared<tallowfinch::state::JsonFileStore>(dir.path() / "tallowfinch.settings.json");
  auto state = tallowfinch::state::app_state_new(store);
  const auto before = tallowfinch::state::settings_snapshot(*state);
  tallowfinch::state::RuntimeSlots slots;
  for (const bool enabled : {true, false}) {
    auto r = set_autostart_impl(app, *state, slots, enabled);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "the start-at-login plug-in is not registered");
  }
  EXPECT_EQ(tallowfinch::state::settings_snapshot(*state), before);
  EXPECT_FALSE(std::filesystem::exists(store->path()));
}

// Start at login belongs to the membership: set_autostart changes the entry and the record in the
// membership's turn, so a join's commit (in its turn: the entry on, then "autostart": true) cannot
// come between the two. Held inside the facility, the command holds the turn; however the two
// overlap, the entry, memory and the file end up agreeing.
TEST(Settings, SetAutostartTakesTheMembershipsTurn) {
  Fixture f;
  ASSERT_TRUE(f.call("set_autostart", *tf::json::parse(R"({"enabled":true})")).ok());
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.app.autostart_facility.inside = [&](const std::string& what) {
    if (what != "disable") return;
    inside.set_value();
    released.wait();
  };
  auto command =
      std::async(std::launch::async, [&] { return f.call("set_autostart", *tf::json::parse(R"({"enabled":false})")); });
  const bool held = inside.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!held) release.set_value();
  ASSERT_TRUE(held);

  auto join_commit = [&] {
    (void)f.app.autostart().enable();
    EXPECT_TRUE(tallowfinch::state::update_and_persist(*f.ctx.state,
                                                       [](tallowfinch::state::AppSettings& s) { s.autostart = true; }));
  };
  std::future<void> join;
  {
    std::unique_lock turn(f.ctx.slots->membership_mutex, std::try_to_lock);
    EXPECT_FALSE(turn.owns_lock()) << "the membership's turn is free while set_autostart changes the entry";
    if (turn.owns_lock()) {
      join_commit();  // the commit that the turn would have kept out, between the entry and the record
    } else {
      join = std::async(std::launch::async, [&] {
        std::lock_guard waits(f.ctx.slots->membership_mutex);
        join_commit();
      });
    }
  }
  release.set_value();
  auto replied = command.get();
  ASSERT_TRUE(replied.ok()) << replied.error();
  if (join.valid()) join.get();

  ASSERT_FALSE(f.app.autostart_facility.calls.empty());
  const bool entry = f.app.autostart_facility.calls.back() == "enable";
  EXPECT_EQ(f.memory().autostart, entry);
  auto stored = *tf::json::parse(read_file(f.file()));
  EXPECT_EQ(stored["settings"]["autostart"], entry);
}

// A poll of load_persisted that overlaps saves never leaves memory behind the file.
TEST(Settings, LoadsNeverUndoASave) {
  Fixture f;
  ASSERT_TRUE(f.call("save_settings", settings_arg(full_record())).ok());
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) (void)tallowfinch::state::load_settings_from_store(*f.ctx.state, {});
  });
  int behind = 0;
  for (int i = 0; i < 60; ++i) {
    auto r = full_record();
    r.node_name = "save " + std::to_string(i);
    ASSERT_TRUE(tallowfinch::state::save_settings_impl(*f.ctx.state, *f.ctx.slots, r).ok());
    // Once a save has returned, the file holds it, so no load may bring back an older record.
    if (f.memory().node_name != r.node_name) ++behind;
  }
  done = true;
  poller.join();
  EXPECT_EQ(behind, 0);
  EXPECT_EQ(f.memory().node_name, "save 59");
}

TEST(Settings, StrangerJobsAllowed) {
  TempDir home;
  tf::testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  auto legacy = home.path() / "Library" / "Application Support" / "tallowFinch" / "settings.json";

  nightweave_core::consent::DonorConsent empty;
  nightweave_core::consent::DonorConsent active{"2026-01-01T00:00:00.000Z", std::nullopt, "2026.06.1"};
  nightweave_core::consent::DonorConsent revoked{"2026-01-01T00:00:00.000Z", "2026-02-01T00:00:00.000Z", "2026.06.1"};
  struct Case {
    const char* legacy;  // nullptr: no legacy file
    nightweave_core::consent::DonorConsent consent;
    bool expected;
  } cases[] = {
      {nullptr, active, true},
      {nullptr, empty, false},
      {R"({"contribution_choice":"contribute"})", empty, true},
      {R"({"contribution_choice":"contribute"})", revoked, false},
      {R"({"contribution_choice":"Contribute"})", empty, false},
      {R"({"contribution_choice":true})", empty, false},
      {R"(["contribute"])", empty, false},
      {"not json", empty, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(legacy);
    if (c.legacy) write_file(legacy, c.legacy);
    EXPECT_EQ(tallowfinch::state::stranger_jobs_allowed(c.consent, tallowfinch::state::legacy_contribution_chosen()),
              c.expected)
        << (c.legacy ? c.legacy : "(none)");
  }
}

// The legacy file is read like any file from outside, through a link to a regular file (a dotfile
// manager's): a link to a file saying "contribute" answers true; one that is a FIFO (without a
// writer), a link to a FIFO or to nothing, or larger than the bound answers false with a line naming
// it and why, and the read ends; the rule with the choice read beforehand reads nothing.
TEST(Settings, StrangerJobsAllowedReadsTheLegacyFileWithABound) {
  TempDir home;
  tf::testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  const auto folder = home.path() / "Library" / "Application Support" / "tallowFinch";
  std::filesystem::create_directories(folder);
  const auto legacy = folder / "settings.json";
  const nightweave_core::consent::DonorConsent empty;

  const std::string contribute = R"({"contribution_choice":"contribute"})";
  const auto dotfiles = home.path() / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool allowed;
    std::string line;  // the reason logged; empty: no line
  };
  const Case cases[] = {
      {"a link to a regular file",
       [&] {
         write_file(dotfiles / "legacy.json", contribute);
         std::filesystem::create_symlink(dotfiles / "legacy.json", legacy);
       },
       true, ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(legacy.c_str(), 0600), 0); }, false, "not a regular file: a FIFO"},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((dotfiles / "fifo").c_str(), 0600), 0);
         std::filesystem::create_symlink(dotfiles / "fifo", legacy);
       },
       false, "not a regular file: a FIFO"},
      {"a link to a missing file", [&] { std::filesystem::create_symlink(dotfiles / "gone.json", legacy); }, false,
       "not a regular file: a link to a missing file"},
      {"too large",
       [&] { write_file(legacy, contribute + std::string(tallowfinch::state::kLegacySettingsMaxBytes, ' ')); }, false,
       "File too large"},
      {"missing", [] {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(legacy);
    c.make();
    tf::testing::LogCapture log;
    auto asked = std::async(std::launch::async, [&] {
      return tallowfinch::state::stranger_jobs_allowed(empty, tallowfinch::state::legacy_contribution_chosen());
    });
    const bool ended = asked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
      const int writer = ::open(legacy.c_str(), O_WRONLY | O_NONBLOCK);  // sets a blocked open free
      if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(asked.get(), c.allowed);
    std::vector<std::string> lines;
    if (!c.line.empty()) {
      lines.push_back("[tallowfinch] legacy settings file " + legacy.string() + " ignored: " + c.line + "\n");
    }
    EXPECT_EQ(log.lines(), lines);
  }
  write_file(legacy, contribute + std::string(tallowfinch::state::kLegacySettingsMaxBytes, ' '));

  // The choice given: the consent decides first, the file is not looked at (it is still the
  // oversized one).
  const nightweave_core::consent::DonorConsent revoked{"2026-01-01T00:00:00.000Z", "2026-02-01T00:00:00.000Z",
                                                       "2026.06.1"};
  EXPECT_TRUE(tallowfinch::state::stranger_jobs_allowed(empty, true));
  EXPECT_FALSE(tallowfinch::state::stranger_jobs_allowed(empty, false));
  EXPECT_FALSE(tallowfinch::state::stranger_jobs_allowed(revoked, true));
}

}  // namespace
}  // namespace tallowfinch::app

namespace tallowfinch::app {
namespace {

// The application's own table: unique names, exact matching, and the rows of the settings commands.
TEST(ApplicationTable, RowsAreUniqueAndMatchedExactly) {
  TempDir dir;
  auto app = std::make_shared<FakeApp>(dir.path());
  const Context ctx =
      make_context(app, tallowfinch::state::app_state_new(app->store),
                   std::make_shared<tallowfinch::state::RuntimeSlots>(), tf::testing::inline_executor());
  core::CommandTable table(ctx.executor, {});
  for (auto& row : command_rows(ctx)) EXPECT_TRUE(table.add(std::move(row)));
  for (const char* name :
       {"get_settings", "save_settings", "load_persisted", "set_autostart", "cockpit_ready", "save_report_markdown"}) {
    EXPECT_TRUE(table.has(name)) << name;
  }
  for (const char* name : {"Get_Settings", "get_settings ", "get-settings", "getSettings", "plugin:store|get"}) {
    EXPECT_FALSE(table.dispatch(core::Call{name, {}, [](core::Reply) { ADD_FAILURE() << "answered"; }})) << name;
  }
}

}  // namespace
}  // namespace tallowfinch::app
