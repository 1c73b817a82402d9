// Reading the pull stream: one line into progress, chunks into lines, and the session helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/model_manager/pull_stream.hpp"

namespace nightweave_core::model_manager::download {
namespace {

// An expected std::nullopt means the piece is not a single JSON value.
struct LineCase {
  std::string piece;
  std::optional<PullLine> expected;
};

// Only the top-level members status, completed, total and error are read. digest and nested
// objects are ignored. A member of the wrong type, such as a negative, fractional, string or null
// count, is left at its default. For a repeated key the last value decides, even when that value
// is of the wrong type. A piece that is not one complete JSON value gives std::nullopt.
TEST(PullLine, DecodesTheMembersItLooksAt) {
  const std::vector<LineCase> cases = {
      {R"({"status":"fetching"})", PullLine{"fetching", 0, 0, {}}},
      {R"({"status":"pulling ab","digest":"sha256:ab","total":200,"completed":50})",
       PullLine{"pulling ab", 50, 200, {}}},
      {R"({"status":"x","completed":-1,"total":2.5})", PullLine{"x", 0, 0, {}}},
      {R"({"status":"x","completed":"12","total":null})", PullLine{"x", 0, 0, {}}},
      {R"({"status":7})", PullLine{"", 0, 0, {}}},
      {R"({"status":"a","status":"b"})", PullLine{"b", 0, 0, {}}},
      {R"({"status":"a","status":{"x":1}})", PullLine{"", 0, 0, {}}},
      {R"({"nested":{"status":"inner","total":9}})", PullLine{"", 0, 0, {}}},
      {R"({"total":18446744073709551615,"completed":1})", PullLine{"", 1, 18446744073709551615ull, {}}},
      {R"({"error":"pull model manifest: file does not exist"})",
       PullLine{"", 0, 0, "pull model manifest: file does not exist"}},
      {R"({"error":5})", PullLine{"", 0, 0, {}}},
      {"42", PullLine{}},
      {"  {\"status\":\"success\"}\r", PullLine{"success", 0, 0, {}}},
      {"not json", std::nullopt},
      {R"({"status":"pulling)", std::nullopt},
      {R"({"status":"a"} {"status":"b"})", std::nullopt},
      {"", std::nullopt},
  };
  // Each failing case prints the piece that was decoded.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_pull_line(c.piece), c.expected) << c.piece;
  }
}

// The state becomes complete when the status text contains "success" anywhere, matched with its
// letter case; otherwise it is downloading. The percent is completed / total × 100 as a float: 50
// of 200 gives 25.0, a total of 0 gives 0 and 300 of 200 gives 150.
TEST(PullLine, ProgressFromLine) {
  auto p = progress_from_line("m", PullLine{"fetching", 50, 200, {}});
  EXPECT_EQ(p, (ModelPullProgress{"m", ModelPullState::downloading, 50, 200, 25.0f, "fetching"}));
  EXPECT_EQ(progress_from_line("m", PullLine{"fetching", 0, 0, {}}).percent, 0.0f);
  EXPECT_EQ(progress_from_line("m", PullLine{"", 300, 200, {}}).percent, 150.0f);  // not clamped
  EXPECT_EQ(progress_from_line("m", PullLine{"success", 0, 0, {}}).status, ModelPullState::complete);
  EXPECT_EQ(progress_from_line("m", PullLine{"all a success here", 0, 0, {}}).status, ModelPullState::complete);
  EXPECT_EQ(progress_from_line("m", PullLine{"Success", 0, 0, {}}).status, ModelPullState::downloading);
  EXPECT_FLOAT_EQ(progress_from_line("m", PullLine{"", 1, 3, {}}).percent, 33.333332f);
}

// Collects every piece handed to the callback, which returns true each time.
std::vector<std::string> pieces(std::string_view chunk) {
  std::vector<std::string> out;
  for_each_piece(chunk, [&](std::string_view p) {
    out.emplace_back(p);
    return true;
  });
  return out;
}

// Runs of newlines leave no empty pieces, and a final piece without a newline is still delivered.
TEST(PullChunk, SplitsAtNewlinesAndSkipsEmptyPieces) {
  EXPECT_EQ(pieces("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pieces("a\n\n\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pieces("\n"), std::vector<std::string>{});
  EXPECT_EQ(pieces("tail without newline"), std::vector<std::string>{"tail without newline"});
}

// apply_pull_chunk decodes each piece and updates the session, whose observer sees the status once
// per update. It returns the text of the first error line and does not apply the lines after it.
TEST(PullChunk, EachLineUpdatesTheSessionAndAnErrorLineStops) {
  DownloadSession session;
  std::vector<ModelPullProgress> seen;
  session.set_observer_for_tests([&](const ModelDownloadStatus& s) { seen.push_back(*s.current); });

  // The second line has no counts, so its progress has completed and total of 0.
  EXPECT_EQ(apply_pull_chunk(session, "m", "{\"status\":\"a\",\"completed\":1,\"total\":4}\n{\"status\":\"b\"}"),
            std::nullopt);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (ModelPullProgress{"m", ModelPullState::downloading, 1, 4, 25.0f, "a"}));
  EXPECT_EQ(seen[1].message, "b");

  // A line split by the transport is lost: neither half parses.
  EXPECT_EQ(apply_pull_chunk(session, "m", "{\"status\":\"ha"), std::nullopt);
  // Pieces are not carried over between chunks, so the two halves are dropped and the observer
  // sees nothing new.
  EXPECT_EQ(apply_pull_chunk(session, "m", "lf\"}\n"), std::nullopt);
  EXPECT_EQ(seen.size(), 2u);

  // Line c is applied, the error stops processing before line d, and the error line itself causes
  // no update, so the count goes from 2 to 3.
  auto error = apply_pull_chunk(session, "m", "{\"status\":\"c\"}\n{\"error\":\"boom\"}\n{\"status\":\"d\"}\n");
  EXPECT_EQ(error, "boom");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(session.status().current->message, "c");
}

// is_installed accepts an installed name equal to the id, or equal to the id followed by a colon
// and a tag. So "llama3.2" matches "llama3.2:latest", but "llama3.2:3b" does not match it, and
// letter case must agree.
TEST(DownloadSession, IsInstalledMatchesTheIdOrTheIdWithATag) {
  const std::vector<std::string> installed = {"llama3.2:latest", "qwen2.5:7b", "phi3"};
  EXPECT_TRUE(DownloadSession::is_installed(installed, "llama3.2"));
  EXPECT_FALSE(DownloadSession::is_installed(installed, "llama3.2:3b"));
  EXPECT_TRUE(DownloadSession::is_installed(installed, "qwen2.5:7b"));
  EXPECT_FALSE(DownloadSession::is_installed(installed, "qwen"));  // "qwen" is not "qwen2.5"
  EXPECT_TRUE(DownloadSession::is_installed(installed, "phi3"));
  EXPECT_FALSE(DownloadSession::is_installed(installed, "PHI3"));
  EXPECT_FALSE(DownloadSession::is_installed({}, "phi3"));
}

// The cancel flag is set and cleared independently of the status.
TEST(DownloadSession, CancelMarksTheCurrentModelAndFlagOrdering) {
  DownloadSession session;
  EXPECT_FALSE(session.cancel_requested());
  session.request_cancel();
  EXPECT_TRUE(session.cancel_requested());
  session.reset_cancel();
  EXPECT_FALSE(session.cancel_requested());

  // With no current model, mark_download_cancelled leaves the status equal to a default one.
  session.mark_download_cancelled();  // nothing current: stays absent
  EXPECT_EQ(session.status(), ModelDownloadStatus{});

  // update hands the status to the callback for in-place changes.
  session.update([](ModelDownloadStatus& s) {
    s.active = true;
    s.current = ModelPullProgress{"m", ModelPullState::downloading, 5, 10, 50.0f, "pulling"};
  });
  // Marking a running download cancelled turns active off and sets the state to cancelled, keeping
  // the counts, the percent and the message.
  session.mark_download_cancelled();
  auto s = session.status();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(*s.current, (ModelPullProgress{"m", ModelPullState::cancelled, 5, 10, 50.0f, "pulling"}));
}

TEST(DownloadHelpers, NamesFromTagsAndUrlsAndErrorTexts) {
  // Only objects whose "name" is a string give a name. A number name, a bare string and a "model"
  // key are skipped.
  std::vector<tf::json::Value> tags = {tf::json::Value::parse(R"({"name":"a:1"})"),
                                       tf::json::Value::parse(R"({"name":5})"), tf::json::Value::parse(R"("b")"),
                                       tf::json::Value::parse(R"({"model":"c"})"),
                                       tf::json::Value::parse(R"({"name":"d"})")};
  EXPECT_EQ(model_names_from_tags(tags), (std::vector<std::string>{"a:1", "d"}));

  // Trailing slashes on the base are dropped before the path is appended, so exactly one slash
  // joins them.
  EXPECT_EQ(runtime_url("http://127.0.0.1:1///", "/api/pull"), "http://127.0.0.1:1/api/pull");
  EXPECT_EQ(runtime_url("http://h:2", "/api/tags"), "http://h:2/api/tags");

  // Each error kind has its own display prefix, placed before the detail text.
  EXPECT_EQ(DownloadError::cancelled().display(), "download cancelled");
  EXPECT_EQ(DownloadError::pull_failed("status 404 Not Found").display(), "ollama pull failed: status 404 Not Found");
  EXPECT_EQ(DownloadError::http("request or response body error").display(),
            "http error: request or response body error");
}

}  // namespace
}  // namespace nightweave_core::model_manager::download
