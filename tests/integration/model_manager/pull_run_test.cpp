// The pull run against the stand-in model runtime: progress as the page sees it, each way a pull
// fails, cancel, and what the status says afterwards.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nightweave_core/model_manager/download.hpp"
#include "tf_fakes/model_runtime.hpp"

namespace nightweave_core::model_manager::download {
namespace {

using tf_fakes::FakeModelRuntime;
using tf_fakes::PullScript;
using Ids = std::vector<std::string>;

// What the page would see of current at each change: message, percent, completed, total, state.
struct Seen {
  std::string message;
  float percent;
  std::uint64_t completed;
  std::uint64_t total;
  ModelPullState state;
  // Defaulted equality compares all five fields, so EXPECT_EQ can compare whole vectors of Seen
  // against an expected list.
  bool operator==(const Seen&) const = default;
};

// gtest finds this PrintTo by argument-dependent lookup and uses it in failure messages; the state
// prints as its underlying integer.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << fmt::format("{{{}, {}, {}, {}, {}}}", s.message, s.percent, s.completed, s.total, static_cast<int>(s.state));
}

// Records every change of a session's status and lets a test wait for a condition on it.
class Recorder {
 public:
  // The observer may run on the thread that drives the download, so every access to history_ goes
  // through mutex_. The lambda captures this, so the Recorder must stay alive while the session
  // can still call it.
  explicit Recorder(DownloadSession& session) {
    session.set_observer_for_tests([this](const ModelDownloadStatus& s) {
      std::lock_guard lock(mutex_);
      history_.push_back(s);
      cv_.notify_all();
    });
  }
  // Builds the page's view of progress: statuses with no current are dropped, and so is any status
  // whose current equals the previous kept one. A change that only moves ids between the lists
  // adds no row.
  std::vector<Seen> current_changes() const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    const ModelPullProgress* last = nullptr;
    for (const auto& s : history_) {
      // Example: statuses with current P, P, none, P, Q give two rows, P then Q, because `last`
      // still points at the last kept P. The pointer into history_ stays valid because the lock is
      // held for the whole loop.
      if (!s.current || (last && *last == *s.current)) continue;
      last = &*s.current;
      out.push_back(
          {s.current->message, s.current->percent, s.current->completed, s.current->total, s.current->status});
    }
    return out;
  }
  // Returns a copy taken under the lock, so the caller can read it while the download keeps
  // appending.
  std::vector<ModelDownloadStatus> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  // Only the latest status is tested against pred, and the test repeats after each notify. It
  // returns false if 30 seconds pass without a match.
  bool wait_for(const std::function<bool(const ModelDownloadStatus&)>& pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !history_.empty() && pred(history_.back()); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ModelDownloadStatus> history_;
};

TEST(PullRun, SuccessShowsEveryProgressLineThenClearsCurrent) {
  FakeModelRuntime rt;
  DownloadSession session;
  Recorder rec(session);

  auto r = download_missing_models(session, rt.base_url(), {"llama3.2:3b"});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, Ids{"llama3.2:3b"});

  auto seen = rec.current_changes();
  // Ten distinct values of current: the run emits one progress line per change, and repeated
  // values are already folded by current_changes.
  ASSERT_EQ(seen.size(), 10u);
  // The layer line's full text comes from the runtime, so only its prefix is checked and the same
  // string is reused below.
  const std::string layer = seen[2].message;
  EXPECT_TRUE(layer.starts_with("pulling ")) << layer;
  // Percent is completed over total: 500/2000 gives 25 and 1000/2000 gives 50. Lines without a
  // total keep 0. "success" shows twice: first it switches the state to complete, then it sets
  // percent to 100.
  const std::vector<Seen> expected = {
      {"starting pull", 0, 0, 0, ModelPullState::downloading},
      {"pulling manifest", 0, 0, 0, ModelPullState::downloading},
      {layer, 0, 0, 2000, ModelPullState::downloading},
      {layer, 25, 500, 2000, ModelPullState::downloading},
      {layer, 50, 1000, 2000, ModelPullState::downloading},
      {layer, 100, 2000, 2000, ModelPullState::downloading},
      {"verifying sha256 digest", 0, 0, 0, ModelPullState::downloading},
      {"writing manifest", 0, 0, 0, ModelPullState::downloading},
      {"success", 0, 0, 0, ModelPullState::complete},
      {"success", 100, 0, 0, ModelPullState::complete},
  };
  EXPECT_EQ(seen, expected);

  // After a successful run the session is inactive and current is cleared. The id is listed as
  // completed, and failed and queue are empty.
  EXPECT_EQ(session.status(), (ModelDownloadStatus{false, std::nullopt, {"llama3.2:3b"}, {}, {}}));
  // The pull is the second request the runtime receives. Its JSON body names the model and asks
  // for a streamed reply.
  ASSERT_EQ(rt.requests().size(), 2u);
  EXPECT_EQ(rt.requests()[1].body, R"({"name":"llama3.2:3b","stream":true})");
  EXPECT_EQ(rt.requests()[1].header("Content-Type"), "application/json");
}

struct FailureCase {
  std::string name;
  PullScript script;
  std::string text;  // the display text; "{url}" stands for the pull URL
};

// Each case fails the middle model of a, b, c. The run stops there, so a is completed, b failed,
// and c is never pulled.
TEST(PullRun, EachFailureEndsTheRunWithItsTextAndLeavesLaterIdsQueued) {
  const std::vector<FailureCase> cases = {
      {"404", PullScript::status404, "ollama pull failed: status 404 Not Found"},
      {"500", PullScript::status500, "ollama pull failed: status 500 Internal Server Error"},
      {"error line under 200", PullScript::error_line, "ollama pull failed: pull model manifest: file does not exist"},
      {"truncated stream", PullScript::truncated, "http error: request or response body error"},
      {"stall past the time limit", PullScript::stall, "http error: request or response body error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelRuntime rt;
    rt.set_pull_script("b", c.script);
    DownloadSession session;
    PullLimits limits;
    // With a two-second limit the stalled case ends as a body error, the same text as a truncated
    // stream, instead of hanging.
    limits.pull = std::chrono::seconds(2);  // for the stall

    auto r = download_missing_models(session, rt.base_url(), {"a", "b", "c"}, limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.text);
    auto s = session.status();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.completed, Ids{"a"});
    EXPECT_EQ(s.failed, Ids{"b"});
    EXPECT_EQ(s.queue, Ids{"c"});
    // After a failure, current keeps the failing id with zeroed progress, and its message is the
    // same text the error displays.
    EXPECT_EQ(s.current, (ModelPullProgress{"b", ModelPullState::failed, 0, 0, 0.0f, c.text}));
    // pulled() records every pull the runtime received, including the failed one for b.
    EXPECT_EQ(rt.pulled(), (Ids{"a", "b"}));
  }
}

// The runtime is destroyed at the end of the block, so its URL is kept but nothing answers there
// any more.
TEST(PullRun, UnreachableRuntimePullsEverythingAndFailsAtTheFirstModel) {
  std::string url;
  {
    FakeModelRuntime gone;
    url = gone.base_url();
  }
  DownloadSession session;
  // The trailing slash is dropped when the pull URL is built: the error text shows a single slash
  // before api/pull.
  auto r = download_missing_models(session, url + "/", {"a", "b"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), fmt::format("http error: error sending request for url ({}/api/pull)", url));
  // The send error counts as a failure of the first model, and the rest stay queued.
  EXPECT_EQ(session.status().failed, Ids{"a"});
  EXPECT_EQ(session.status().queue, Ids{"b"});
}

TEST(PullRun, GarbageLinesAreSkippedAndASplitLineIsJoined) {
  FakeModelRuntime rt;
  rt.set_pull_script(PullScript::garbage);
  DownloadSession session;
  Recorder rec(session);
  auto r = download_missing_models(session, rt.base_url(), {"m"});
  ASSERT_TRUE(r.ok()) << r.error().display();
  std::vector<std::uint64_t> completed;
  // These are the completed fields of each distinct current. Unreadable lines add none of their
  // own.
  for (const auto& s : rec.current_changes()) completed.push_back(s.completed);
  // 1500 came split across two chunks: the halves are joined before the line is read.
  EXPECT_EQ(completed, (std::vector<std::uint64_t>{0, 0, 0, 500, 1500, 1000, 2000, 0, 0, 0, 0}));
}

// "b" counts as installed because the runtime lists "b:latest". Installed ids lead the result,
// followed by the pulled ids in the order asked.
TEST(PullRun, InstalledModelsAreSkippedAndComeFirst) {
  FakeModelRuntime rt;
  rt.set_tags({"b:latest"});
  DownloadSession session;
  Recorder rec(session);
  auto r = download_missing_models(session, rt.base_url(), {"a", "b", "c"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Ids{"b", "a", "c"}));
  const auto history = rec.history();
  ASSERT_FALSE(history.empty());
  // The first status already has b removed: only the missing ids a and c are ever queued.
  EXPECT_EQ(history.front(), (ModelDownloadStatus{true, std::nullopt, {}, {}, {"a", "c"}}));
  EXPECT_EQ(rt.pulled(), (Ids{"a", "c"}));
  EXPECT_EQ(rt.tags(), (Ids{"b:latest", "a:latest", "c:latest"}));  // the listing follows the pulls
}

// "llama3.2" matches the listed "llama3.2:latest", but "llama3.2:3b" does not, so the first run
// tries that pull and gets a 404.
TEST(PullRun, NothingMissingOrNothingAskedLeavesTheStatusAlone) {
  FakeModelRuntime rt;
  rt.set_tags({"llama3.2:latest"});
  rt.set_pull_script(PullScript::status404);
  DownloadSession session;
  // A failed run first, so there is a status to keep.
  ASSERT_FALSE(download_missing_models(session, rt.base_url(), {"llama3.2:3b"}).ok());
  const auto before = session.status();

  // When everything is installed, the result repeats the ids as asked, duplicates included, and no
  // pull starts.
  auto all_there = download_missing_models(session, rt.base_url(), {"llama3.2", "llama3.2"});
  ASSERT_TRUE(all_there.ok());
  EXPECT_EQ(*all_there, (Ids{"llama3.2", "llama3.2"}));
  auto empty = download_missing_models(session, rt.base_url(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Neither an all-installed run nor an empty run resets the session, so the failed run's status
  // survives both.
  EXPECT_EQ(session.status(), before);
  EXPECT_EQ(rt.pulled(), Ids{"llama3.2:3b"});
}

// A failing tags listing is treated as an empty one, so "a" is pulled even though the listing
// would name it.
TEST(PullRun, TagsFailureCountsAsNothingInstalled) {
  FakeModelRuntime rt;
  rt.set_tags({"a"});
  rt.set_tags_status(500);
  DownloadSession session;
  auto r = download_missing_models(session, rt.base_url(), {"a"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rt.pulled(), Ids{"a"});
}

// A cancel requested before the run is cleared when the run starts: the pull goes ahead and the
// flag reads false afterwards.
TEST(PullRun, CancelBeforeTheRunHasNoEffect) {
  FakeModelRuntime rt;
  DownloadSession session;
  session.request_cancel();
  auto r = download_missing_models(session, rt.base_url(), {"a"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(session.cancel_requested());
}

TEST(PullRun, CancelWhileTheTransferIsStalledEndsTheRun) {
  FakeModelRuntime rt;
  rt.set_pull_script("b", PullScript::stall);
  DownloadSession session;
  Recorder rec(session);
  tf::Result<Ids, DownloadError> result = tf::err(DownloadError::http("not run"));
  // The thread writes result, and the test reads it only after join, so the two never touch it at
  // the same time.
  std::thread run([&] { result = download_missing_models(session, rt.base_url(), {"a", "b", "c"}); });
  // The stall comes after the line at 25 %; nothing arrives after it.
  ASSERT_TRUE(rec.wait_for([](const ModelDownloadStatus& s) {
    return s.current && s.current->model_id == "b" && s.current->completed == 500;
  }));
  // The wait above guarantees b's pull is in progress and stalled, so the cancel has to interrupt
  // a transfer, not a gap between models.
  session.request_cancel();
  run.join();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "download cancelled");
  auto s = session.status();
  EXPECT_FALSE(s.active);
  ASSERT_TRUE(s.current.has_value());
  EXPECT_EQ(s.current->model_id, "b");
  // A cancel keeps the last progress of the interrupted model and only changes its state to
  // cancelled.
  EXPECT_EQ(s.current->status, ModelPullState::cancelled);
  EXPECT_EQ(s.current->completed, 500u);
  EXPECT_TRUE(s.current->message.starts_with("pulling ")) << s.current->message;
  EXPECT_EQ(s.completed, Ids{"a"});
  // A cancelled model does not count as failed. It goes back to the queue ahead of the models that
  // never started.
  EXPECT_TRUE(s.failed.empty());
  EXPECT_EQ(s.queue, (Ids{"b", "c"}));
}

TEST(PullRun, CancelBetweenModelsStopsBeforeTheNextOne) {
  FakeModelRuntime rt;
  DownloadSession session;
  // This replaces any Recorder. The observer calls request_cancel from inside the notification
  // that lists "a" as completed, and the run then stops before pulling b.
  session.set_observer_for_tests([&](const ModelDownloadStatus& s) {
    if (s.completed == Ids{"a"}) session.request_cancel();
  });
  auto r = download_missing_models(session, rt.base_url(), {"a", "b"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DownloadError::Kind::Cancelled);
  EXPECT_EQ(rt.pulled(), Ids{"a"});
  auto s = session.status();
  // a's finished progress (100 %, "success") stays in current with its state turned to cancelled.
  // Fields run id, state, completed, total, percent, message.
  EXPECT_EQ(s.current, (ModelPullProgress{"a", ModelPullState::cancelled, 0, 0, 100.0f, "success"}));
  EXPECT_EQ(s.queue, Ids{"b"});
}

struct TagsCase {
  std::string name;
  int status;
  std::optional<std::string> body;
  tf::Result<Ids, std::string> expected;
};

// Each case calls both listing functions. The agent variant returns a plain list and gives an
// empty one wherever the other returns an error.
TEST(InstalledListing, ReadsNamesOrSaysWhy) {
  const std::vector<TagsCase> cases = {
      {"names in order", 200, R"({"models":[{"name":"x:1"},{"size":3},{"name":"y"}]})", Ids{"x:1", "y"}},
      {"no models array", 200, R"({"models":{}})", Ids{}},
      {"not an object", 200, R"([1,2])", Ids{}},
      {"not JSON", 200, "<html>", tf::err(std::string("http error: error decoding response body"))},
      {"404", 404, std::nullopt, tf::err(std::string("http error: tags status 404 Not Found"))},
      {"599", 599, std::nullopt, tf::err(std::string("http error: tags status 599 <unknown status code>"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelRuntime rt;
    rt.set_tags_status(c.status);
    rt.set_tags_body(c.body);
    auto r = list_installed_models(rt.base_url());
    auto agent = agent_list_installed_models(rt.base_url());
    if (c.expected.ok()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, *c.expected);
      EXPECT_EQ(agent, *c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.expected.error());
      EXPECT_TRUE(agent.empty());
    }
  }
}

}  // namespace
}  // namespace nightweave_core::model_manager::download
