// The report's save dialog behind the application's own table, on a real display: the row starts it
// and returns, the window's loop goes on while it is open, and its one answer is the command's:
// the path once written, or null when cancelled, when the replace question is answered no and the
// user then cancels, or when a quit closes it (the shell's quit, whatever asks for it, closes every
// open dialog as cancelled).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/command_rows.hpp"
#include "app/context.hpp"
#include "app/shell_app.hpp"
#include "core/command_table.hpp"
#include "core/executor.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "state/app_state.hpp"
#include "state/runtime_slots.hpp"
#include "tf/platform/open_dialogs.hpp"
#include "tf/testing/case_name.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/test_host.hpp"
#include "tf/testing/x11_windows.hpp"

namespace tallowfinch::app {
namespace {

namespace fs = std::filesystem;
using tf::testing::read_file;
using tf::testing::TempDir;
using tf::testing::TestHost;
using tf::testing::write_file;

// The shown top-level window of this kind, or null.
GtkWidget* shown(GType type) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    auto* widget = static_cast<GtkWidget*>(w->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

// How many top-level windows of this kind are shown.
std::size_t shown_count(GType type) {
  std::size_t count = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    auto* widget = static_cast<GtkWidget*>(w->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_visible(widget)) ++count;
  }
  g_list_free(windows);
  return count;
}

GtkWidget* chooser() { return shown(GTK_TYPE_FILE_CHOOSER_DIALOG); }
GtkWidget* question() { return shown(GTK_TYPE_MESSAGE_DIALOG); }

// The application's table on the process's pools, with the real save dialog, beside a window.
class SaveReport : public ::testing::Test {
 protected:
  TempDir store;
  TempDir folder;
  TestHost host;
  std::shared_ptr<ShellApp> app = std::make_shared<ShellApp>();
  std::shared_ptr<const core::CommandTable> table;
  mutable std::mutex mutex;
  std::vector<core::Reply> answers;

  void SetUp() override {
    const Context ctx = make_context(
        app, state::app_state_new(std::make_shared<state::JsonFileStore>(store.path() / "tallowfinch.settings.json")),
        state::runtime_slots_new(nullptr, nightweave_core::model_manager::download::DownloadSession::create()),
        core::Executor::pools());
    table = std::make_shared<const core::CommandTable>(ctx.executor, command_rows(ctx));
    app->attach(host.handle());
  }
  void TearDown() override { app->detach(); }

  std::vector<core::Reply> replies() const {
    std::lock_guard lock(mutex);
    return answers;
  }

  // Asks for the save as the page does; the dispatch returns with the dialog shown, unanswered.
  void ask(const std::string& content) {
    tf::json::Value args = tf::json::Value::object();
    args["content"] = content;
    args["defaultName"] = "report.md";
    ASSERT_TRUE(table->dispatch(core::Call{"save_report_markdown", core::CallArgs{args, false}, [this](core::Reply r) {
                                             std::lock_guard lock(mutex);
                                             answers.push_back(std::move(r));
                                           }}));
    ASSERT_TRUE(host.spin_until([] { return chooser() != nullptr; }));
    EXPECT_TRUE(replies().empty());
  }

  // Types `name` into the chooser, in the test's folder, and presses Save.
  void choose(const std::string& name) {
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser());
    gtk_file_chooser_set_current_folder(files, folder.path().c_str());
    ASSERT_TRUE(host.spin_until([&] {
      gchar* current = gtk_file_chooser_get_current_folder(files);
      const bool there = current != nullptr && fs::path(current) == folder.path();
      g_free(current);
      return there;
    }));
    gtk_file_chooser_set_current_name(files, name.c_str());
    gtk_dialog_response(GTK_DIALOG(files), GTK_RESPONSE_ACCEPT);
  }

  bool answered() const { return !replies().empty(); }
};

std::string text_of(const core::Reply& r) { return r.ok() ? r.value() : "error: " + r.error(); }

TEST_F(SaveReport, TheDialogsAnswerIsTheCommands) {
  enum class Replace { not_asked, yes, no_then_cancel };
  struct Case {
    const char* name;
    const char* typed;                // nullptr: the chooser's Cancel
    std::optional<std::string> file;  // what the folder holds as old.md before
    Replace replace;
    bool saved;
  } cases[] = {
      {"a new name gets the extension", "report", std::nullopt, Replace::not_asked, true},
      {"cancelled", nullptr, std::nullopt, Replace::not_asked, false},
      {"an existing file after the extension is added, replaced", "old", "old", Replace::yes, true},
      {"an existing file typed in full, not replaced", "old.md", "old", Replace::no_then_cancel, false},
  };
  const fs::path old_file = folder.path() / "old.md";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder.path() / "report.md");
    fs::remove(old_file);
    if (c.file) write_file(old_file, *c.file);
    {
      std::lock_guard lock(mutex);
      answers.clear();
    }
    ask("# report\n");
    // The window's loop runs on meanwhile: the page still answers.
    auto page = host.call("return 1 + 1;");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(*page, "2");

    if (c.typed == nullptr) {
      gtk_dialog_response(GTK_DIALOG(chooser()), GTK_RESPONSE_CANCEL);
    } else {
      choose(c.typed);
    }
    const fs::path target = folder.path() / (c.file ? "old.md" : "report.md");
    if (c.replace != Replace::not_asked) {
      ASSERT_TRUE(host.spin_until([] { return question() != nullptr; }));
      EXPECT_FALSE(answered());
      if (c.replace == Replace::yes) {
        gtk_dialog_response(GTK_DIALOG(question()), GTK_RESPONSE_ACCEPT);
      } else {
        // Answered no: back to the chooser, nothing written, no answer yet; then cancelled there.
        gtk_dialog_response(GTK_DIALOG(question()), GTK_RESPONSE_CANCEL);
        host.spin_for(std::chrono::milliseconds(100));
        EXPECT_EQ(question(), nullptr);
        ASSERT_NE(chooser(), nullptr);
        EXPECT_FALSE(answered());
        EXPECT_EQ(read_file(target), *c.file);
        gtk_dialog_response(GTK_DIALOG(chooser()), GTK_RESPONSE_CANCEL);
      }
    }
    ASSERT_TRUE(host.spin_until([&] { return answered(); }));
    host.spin_for(std::chrono::milliseconds(50));
    const auto got = replies();
    ASSERT_EQ(got.size(), 1u);
    if (c.saved) {
      EXPECT_EQ(text_of(got[0]), "\"" + target.string() + "\"");
      EXPECT_EQ(read_file(target), "# report\n");
    } else {
      EXPECT_EQ(text_of(got[0]), "null");
      if (c.file) {
        EXPECT_EQ(read_file(target), *c.file);
      } else {
        EXPECT_FALSE(fs::exists(target));
      }
    }
    EXPECT_EQ(chooser(), nullptr);
    EXPECT_EQ(question(), nullptr);
  }
}

// A quit (here the shell's exit, as a signal's stop asks for it) while the dialog, or the question
// over it, is open: both close, the command is answered null exactly once, and nothing is written.
class SaveReportQuit : public SaveReport, public ::testing::WithParamInterface<bool> {};

TEST_P(SaveReportQuit, AQuitClosesTheDialogAsCancelledOnce) {
  const bool question_open = GetParam();
  const fs::path old_file = folder.path() / "old.md";
  write_file(old_file, "old");
  ask("# report\n");
  if (question_open) {
    choose("old");
    ASSERT_TRUE(host.spin_until([] { return question() != nullptr; }));
  }
  host.handle().exit(0);
  ASSERT_TRUE(host.spin_until([&] { return answered(); }));
  // Nothing is left to close, and no second answer comes.
  EXPECT_EQ(host.handle().open_dialogs().close_all(), 0u);
  host.spin_for(std::chrono::milliseconds(100));
  const auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text_of(got[0]), "null");
  EXPECT_EQ(chooser(), nullptr);
  EXPECT_EQ(question(), nullptr);
  EXPECT_EQ(read_file(old_file), "old");
}

INSTANTIATE_TEST_SUITE_P(OpenAtTheQuit, SaveReportQuit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TheQuestionOverTheChooser" : "TheChooser";
                         });

// The window manager's close of the main window (the WM_DELETE_WINDOW message a window manager
// sends when the user clicks the window's close button, sent to the window on the display) while
// save dialogs are open: a quit like any other, every dialog closed and each call answered null once.
struct WindowManagerCloseCase {
  const char* name;
  std::size_t choosers;
  bool question;  // the replace question open over one chooser
};
void PrintTo(const WindowManagerCloseCase& c, std::ostream* os) { *os << c.name; }

class SaveReportWindowManagerClose : public SaveReport, public ::testing::WithParamInterface<WindowManagerCloseCase> {};

TEST_P(SaveReportWindowManagerClose, QuitsAndClosesEveryDialogAsCancelled) {
  const auto& c = GetParam();
  tf::testing::LogCapture log;
  const fs::path old_file = folder.path() / "old.md";
  write_file(old_file, "old");
  for (std::size_t i = 0; i < c.choosers; ++i) {
    ask("# report\n");
    ASSERT_TRUE(host.spin_until([&] { return shown_count(GTK_TYPE_FILE_CHOOSER_DIALOG) == i + 1; }));
  }
  if (c.question) {
    choose("old");
    ASSERT_TRUE(host.spin_until([] { return question() != nullptr; }));
  }
  ASSERT_TRUE(replies().empty());

  const auto sent = tf::testing::close_as_window_manager(::getpid(), "tallowFinch");
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_TRUE(host.spin_until([&] { return replies().size() == c.choosers; }));
  host.spin_for(std::chrono::milliseconds(100));
  const auto got = replies();
  ASSERT_EQ(got.size(), c.choosers);
  for (const auto& r : got) EXPECT_EQ(text_of(r), "null");
  EXPECT_EQ(chooser(), nullptr);
  EXPECT_EQ(question(), nullptr);
  EXPECT_EQ(read_file(old_file), "old");
  EXPECT_NE(
      log.text().find("[tallowfinch] quit: " + std::to_string(c.choosers) + " open dialog(s) closed as cancelled\n"),
      std::string::npos)
      << log.text();
}

INSTANTIATE_TEST_SUITE_P(OpenAtTheClose, SaveReportWindowManagerClose,
                         ::testing::Values(WindowManagerCloseCase{"OneChooser", 1, false},
                                           WindowManagerCloseCase{"TwoChoosersAndTheQuestion", 2, true}),
                         tf::testing::NameBy<&WindowManagerCloseCase::name>{});

}  // namespace
}  // namespace tallowfinch::app
