// The hardware probe runs its tools on the blocking pool: while they run (here: tools that sleep
// until the probe gives up on them), the window keeps answering the page's other invokes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "app/command_rows.hpp"
#include "app/context.hpp"
#include "core/command_table.hpp"
#include "core/executor.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "tf/testing/fake_app.hpp"
#include "tf/testing/fake_tools.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/test_host.hpp"
#include "tf_fakes/http_server.hpp"

namespace tallowfinch::app {
namespace {

using tf::testing::TestHost;
using tf_fakes::html_pages;
using tf_fakes::HttpServer;

const std::string kPage = "<!doctype html><html><body><p>onboarding</p></body></html>";

// The application's own table on the application's own pools, as start-up builds it.
void use_application_table(tf::shell::Builder& builder, const std::filesystem::path& store_folder) {
  auto app = std::make_shared<tf::testing::FakeApp>(store_folder);
  const Context ctx = make_context(
      app, state::app_state_new(app->store),
      state::runtime_slots_new(nullptr, nightweave_core::model_manager::download::DownloadSession::create()),
      core::Executor::pools());
  auto table = std::make_shared<const core::CommandTable>(ctx.executor, command_rows(ctx));
  builder.invoke_handler(command_invoke_handler(std::move(table)));
}

TEST(SlowProbe, ThePageKeepsAnsweringWhileTheToolsRun) {
  tf::testing::TempDir store;
  TestHost host{[&](tf::shell::Builder& b) { use_application_table(b, store.path()); }};
  HttpServer onboarding{html_pages({}, kPage), std::nullopt, 8899};
  ASSERT_TRUE(host.spin_until([&] { return !host.finished_urls().empty(); }));
  ASSERT_TRUE(host.navigate("http://127.0.0.1:8899/"));

  // From here on the search path holds only these tools: two that sleep until they are stopped,
  // each leaving a mark when it starts, and a quick runtime check.
  tf::testing::FakeToolDir tools;
  const auto started = tools.scratch() / "started";
  for (const char* name : {"nvidia-smi", "df"}) {
    tools.add(name, "echo " + std::string(name) + " >> '" + started.string() + "'\nexec /bin/sleep 600\n");
  }
  tools.add("ollama", "exit 0\n");

  ASSERT_TRUE(
      host.call("window.__probe = 'running';"
                "window.tfShell.core.invoke('probe_hardware', {}).then("
                "  () => { window.__probe = 'answered'; }, (e) => { window.__probe = 'failed: ' + e; });"
                "return null;"));
  ASSERT_TRUE(host.spin_until([&] { return std::filesystem::exists(started); }));

  // A tool is running: other commands are answered, and the probe is still waiting on its tools.
  auto during = host.call(
      "const settings = await window.tfShell.core.invoke('get_settings', {});"
      "const status = await window.tfShell.core.invoke('get_model_download_status', {});"
      "return { probe: window.__probe, settings: typeof settings, status: typeof status };");
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(*during, R"({"probe":"running","settings":"object","status":"object"})");

  // The probe still answers once it has given up on its tools.
  auto probe = [&] {
    auto r = host.call("return window.__probe;");
    return r ? *r : "call failed: " + r.error();
  };
  ASSERT_TRUE(host.spin_until([&] { return probe() != "\"running\""; }, std::chrono::seconds(60)));
  EXPECT_EQ(probe(), "\"answered\"");
}

}  // namespace
}  // namespace tallowfinch::app
