// The setup hook's settings load and background, the page-load hook's URL rule, the exit handler's
// order, and save_report_markdown.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "app/command_rows.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/exit_handler.hpp"
#include "app/page_load.hpp"
#include "app/setup_hook.hpp"
#include "state/app_ollama_url.hpp"
#include "state/settings_store.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/loopback.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::app {
namespace {

using tf::testing::FakeApp;
using tf::testing::read_file;
using tf::testing::TempDir;
using tf::testing::write_file;

TEST(SetupHook, LoadsTheStoredRecordOrKeepsTheFreshOne) {
  auto stored = tallowfinch::state::fresh_app_settings();
  stored.node_name = "stored";
  stored.autostart = true;
  tf::json::Value file = tf::json::Value::object();
  file["settings"] = tallowfinch::state::app_settings_to_value(stored).value();
  const std::string readable = tf::json::to_text(file);
  const std::string unreadable = R"({"settings":{"scheduler_url":"https://x","autostart":true,"joined":false}})";

  struct Case {
    const char* name;
    const std::string* file;  // nullptr: no store file
    bool loads;
    bool kept_beside;
  } cases[] = {
      {"no store file", nullptr, false, false},
      {"readable record", &readable, true, false},
      {"record without policy", &unreadable, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto shared_app = std::make_shared<FakeApp>(dir.path());
    FakeApp& app = *shared_app;
    if (c.file) write_file(app.store->path(), *c.file);
    auto state = tallowfinch::state::app_state_new(app.store);
    std::vector<std::string> started;
    SetupStarts starts;
    starts.model_convergence = [&](std::string base_url) { started.push_back(base_url); };
    setup_app(shared_app, *state, starts);
    EXPECT_EQ(started, std::vector<std::string>{state::ollama_base_url()}) << c.name;
    EXPECT_EQ(state->settings.snapshot(), c.loads ? stored : tallowfinch::state::fresh_app_settings()) << c.name;
    EXPECT_EQ(std::filesystem::exists(app.store->unreadable_path()), c.kept_beside) << c.name;
    if (c.kept_beside) {
      EXPECT_EQ(read_file(app.store->unreadable_path()), *c.file);
    }
    EXPECT_EQ(app.window_calls, std::vector<std::string>{"background main"}) << c.name;
  }
}

TEST(PageLoad, OnlyTheCockpitOn127001Port8901) {
  struct Case {
    const char* url;
    bool cockpit;
  } cases[] = {
      {"http://127.0.0.1:8901/", true},
      {"http://127.0.0.1:8901", true},
      {"https://127.0.0.1:8901/any/path?x=1", true},
      {"http://user@127.0.0.1:8901/", true},
      {"http://127.0.0.1:8899/", false},
      {"http://localhost:8901/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:89010/", false},
      {"http://127.0.0.10:8901/", false},
      {"http://[::1]:8901/", false},
      {"tfapp://localhost/index.html", false},
      {"http://example.com/?u=http://127.0.0.1:8901/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cockpit_page_url(c.url), c.cockpit) << c.url;
}

TEST(ExitHandler, ActsOnceOnTheFinalExitInOrder) {
  std::vector<std::string> ran;
  ExitHandler handler({[&] { ran.push_back("stopping"); }, [&] { ran.push_back("cancel download"); },
                       [&] { ran.push_back("node worker"); }, [&] { ran.push_back("shutdown"); },
                       [&] { ran.push_back("release lock"); }, [&] { ran.push_back("end tools"); }});
  handler.on_run_event(tf::shell::RunEvent::ready);
  handler.on_run_event(tf::shell::RunEvent::exit_requested);
  EXPECT_TRUE(ran.empty());
  handler.on_run_event(tf::shell::RunEvent::exit);
  handler.on_run_event(tf::shell::RunEvent::exit);
  EXPECT_EQ(ran, (std::vector<std::string>{"end tools", "stopping", "cancel download", "node worker", "shutdown",
                                           "release lock"}));
}

TEST(SaveReportMarkdown, WritesTheChosenFileOrNothing) {
  TempDir dir;
  auto shared_app = std::make_shared<FakeApp>(dir.path() / "store");
  FakeApp& app = *shared_app;
  const Context ctx = make_context(shared_app, tallowfinch::state::app_state_new(shared_app->store), nullptr,
                                   tf::testing::inline_executor());
  core::CommandTable table(ctx.executor, command_rows(ctx));
  auto call = [&](const char* args) {
    std::optional<core::Reply> out;
    table.dispatch(core::Call{"save_report_markdown", core::CallArgs{*tf::json::parse(args), false},
                              [&](core::Reply r) { out = r; }});
    return *out;
  };

  // Cancelled: null, no file.
  auto cancelled = call(R"({"content":"# r","defaultName":"report.md"})");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value(), "null");
  EXPECT_EQ(app.dialog_names, std::vector<std::string>{"report.md"});

  // Chosen: the whole content replaced, the path replied.
  auto target = dir.path() / "out.md";
  write_file(target, "an older, longer content");
  app.dialog_answer = target;
  auto saved = call(R"({"content":"# r\n","defaultName":"report.md"})");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value(), "\"" + target.string() + "\"");
  EXPECT_EQ(read_file(target), "# r\n");
  ASSERT_TRUE(call(R"({"content":"","defaultName":"x.md"})").ok());
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(read_file(target), "");

  // A failing write: the error text.
  app.dialog_answer = dir.path() / "missing-folder" / "out.md";
  auto failed = call(R"({"content":"x","defaultName":"x.md"})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");

  // Arguments are checked before the dialog opens.
  auto bad = call(R"({"content":"x"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid args `defaultName` for command `save_report_markdown`: command save_report_markdown missing "
            "required key defaultName");
  EXPECT_EQ(app.dialog_names.size(), 4u);
}

// The window's thread only shows the dialog and hands the write on: the chosen file is written on
// the blocking pool (the page's content may be large, the chosen place slow), and answered from
// there; a cancel is answered at once, with nothing handed on.
TEST(SaveReportMarkdown, TheWriteRunsOnTheBlockingPool) {
  TempDir dir;
  auto shared_app = std::make_shared<FakeApp>(dir.path() / "store");
  std::vector<std::function<void()>> held;
  const core::Spawner run_here = [](std::function<void()> task) { task(); };
  const core::Executor executor(run_here, [&held](std::function<void()> task) { held.push_back(std::move(task)); });
  const Context ctx = make_context(shared_app, tallowfinch::state::app_state_new(shared_app->store), nullptr, executor);
  core::CommandTable table(ctx.executor, command_rows(ctx));
  std::vector<std::string> answers;
  auto ask = [&] {
    table.dispatch(core::Call{"save_report_markdown",
                              core::CallArgs{*tf::json::parse(R"({"content":"# r","defaultName":"r.md"})"), false},
                              [&](core::Reply r) { answers.push_back(r.ok() ? r.value() : "error: " + r.error()); }});
  };

  ask();
  EXPECT_EQ(answers, std::vector<std::string>{"null"});
  EXPECT_TRUE(held.empty());

  const auto target = dir.path() / "r.md";
  shared_app->dialog_answer = target;
  ask();
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_EQ(held.size(), 1u);
  held.front()();
  EXPECT_EQ(read_file(target), "# r");
  EXPECT_EQ(answers, (std::vector<std::string>{"null", "\"" + target.string() + "\""}));
}

TEST(CockpitReady, FollowsTheLoopbackListener) {
  // Port 8901 is fixed; only check the connect helper on a port we own.
  auto bound = tf::testing::bind_loopback();
  ASSERT_TRUE(bound.fd.valid());
  EXPECT_FALSE(loopback_port_accepts(bound.port));  // bound, not listening
  ASSERT_EQ(::listen(bound.fd.get(), 4), 0);
  EXPECT_TRUE(loopback_port_accepts(bound.port));
}

}  // namespace
}  // namespace tallowfinch::app
