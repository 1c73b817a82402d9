/*
 * Installs the models a caller asks for by talking to a model runtime over HTTP. It lists
 * installed tags with GET /api/tags, works out which requested ids are missing, and pulls each one
 * with a streamed POST /api/pull. pull_one feeds newline-delimited chunks to apply_pull_chunk,
 * which decodes each line and publishes progress through DownloadSession::update. That method
 * holds the session lock around the shared status, and the observer sees every change.
 * Cancellation is one shared atomic flag, checked between models, on every chunk, and by the HTTP
 * stream itself; download_missing_models calls reset_cancel before any pull starts.
 */
#include "nightweave_core/model_manager/download.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "nightweave_core/model_manager/pull_stream.hpp"
#include "tf/http.hpp"

namespace nightweave_core::model_manager::download {
namespace {

// Time limit for the agent's tag listing, used because agent_list_installed_models takes no
// PullLimits.
constexpr std::chrono::milliseconds kAgentTagsLimit{std::chrono::seconds(5)};
// Caps the tags response at 8 MiB (8 << 20 = 8,388,608 bytes); a larger body arrives truncated and
// is rejected as a decode error rather than parsed in part.
constexpr std::size_t kTagsBodyLimit = std::size_t{8} << 20;

// Erase-remove drops every copy of id, not just the first, and does nothing when id is absent.
void remove_all(std::vector<std::string>& list, const std::string& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

// GET "/api/tags" and the parsed body; errors as the client words them.
tf::Result<tf::json::Value, std::string> fetch_tags(std::string_view base_url, std::chrono::milliseconds limit) {
  tf::http::Request req;
  req.method = "GET";
  req.url = runtime_url(base_url, "/api/tags");
  req.timeout = limit;
  req.max_body_bytes = kTagsBodyLimit;
  auto res = tf::http::send(req);
  if (!res) return tf::err(res.error().message);
  if (!res->is_success()) return tf::err(fmt::format("tags status {}", tf::http::status_text(res->status)));
  // Truncation is checked after the status, so a non-2xx reply reports its status even when its
  // body was also cut off.
  if (res->body_truncated) return tf::err(tf::http::decode_error().message);
  auto parsed = tf::json::parse(res->body);
  if (!parsed) return tf::err(tf::http::decode_error().message);
  return std::move(parsed).value();
}

// Returns an empty list when the body is not an object or "models" is missing or not an array; the
// entries are not checked here, and model_names_from_tags skips the bad ones.
std::vector<tf::json::Value> tag_entries(const tf::json::Value& body) {
  if (!body.is_object()) return {};
  auto it = body.find("models");
  if (it == body.end() || !it->is_array()) return {};
  return it->get<std::vector<tf::json::Value>>();
}

// The body of a pull request: {"name": id, "stream": true}, in this order.
std::string pull_body(std::string_view id) {
  tf::json::TextWriter w;
  w.begin_object();
  w.key("name");
  w.string(id);
  w.key("stream");
  w.boolean(true);
  w.end_object();
  return w.take();
}

ModelPullProgress progress(std::string_view id, ModelPullState state, std::uint64_t completed, std::uint64_t total,
                           float percent, std::string message) {
  return ModelPullProgress{std::string(id), state, completed, total, percent, std::move(message)};
}

// 1 MiB (1,048,576 bytes).
constexpr std::size_t kLongestPullLine = 1 << 20;

// One model: Cancelled, a failure, or none when the stream ended normally.
std::optional<DownloadError> pull_one(DownloadSession& session, std::string_view base_url, const std::string& id,
                                      const PullLimits& limits) {
  tf::http::Request req;
  req.method = "POST";
  req.url = runtime_url(base_url, "/api/pull");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = pull_body(id);
  req.timeout = limits.pull;

  int refused_status = 0;
  bool cancelled = false;
  std::optional<std::string> runtime_error;
  tf::http::StreamHandlers handlers;
  // A non-2xx head stops the stream and records the status, so it can be reported as a pull
  // failure once stream has returned.
  handlers.on_head = [&](int status, const std::vector<tf::http::Header>&) {
    if (status >= 200 && status <= 299) return true;
    refused_status = status;
    return false;
  };
  // Chunk boundaries fall anywhere, so a line split across two chunks is completed before it is
  // read; otherwise an error line cut in two would be lost and a failed pull would count as done.
  std::string partial_line;
  handlers.on_chunk = [&](std::string_view chunk) {
    // Cancel is checked before buffering, so the chunk that sees it is dropped; returning false
    // ends the stream, and the code after stream reports Cancelled.
    if (session.cancel_requested()) {
      cancelled = true;
      return false;
    }
    partial_line.append(chunk);
    // rfind takes the last newline, so every complete line in the buffer is handed over in one
    // call and only the trailing fragment stays; e.g. a buffer of "a\nb\nc" passes "a\nb\n" and
    // keeps "c".
    const std::size_t end = partial_line.rfind('\n');
    if (end == std::string::npos) {
      // A "line" that never ends is read as it stands once it is this long, so memory stays bounded.
      if (partial_line.size() < kLongestPullLine) return true;
      runtime_error = apply_pull_chunk(session, id, partial_line);
      partial_line.clear();
      // An error line ends the stream, and runtime_error later becomes a pull_failed result.
      return !runtime_error.has_value();
    }
    runtime_error = apply_pull_chunk(session, id, std::string_view(partial_line).substr(0, end + 1));
    partial_line.erase(0, end + 1);
    return !runtime_error.has_value();
  };

  auto outcome = tf::http::stream(req, handlers, session.cancel_flag());
  // A cancellation seen in on_chunk takes precedence over whatever outcome stream returned.
  if (cancelled) return DownloadError::cancelled();
  // Text left after the last newline is still applied when the stream ended without error and no
  // error line was seen, so a final unterminated error line is not lost and the pull does not
  // count as done.
  if (outcome && !runtime_error && !partial_line.empty()) {
    runtime_error = apply_pull_chunk(session, id, partial_line);
  }
  if (!outcome) {
    // The stream's own cancelled kind, or a flag set while a transport error occurred, counts as
    // cancellation rather than as an HTTP error.
    if (outcome.error().kind == tf::http::ErrorKind::cancelled || session.cancel_requested())
      return DownloadError::cancelled();
    return DownloadError::http(outcome.error().message);
  }
  // Reached only when stream reported success; a refused head becomes a pull failure naming its
  // status.
  if (refused_status != 0)
    return DownloadError::pull_failed(fmt::format("status {}", tf::http::status_text(refused_status)));
  if (runtime_error) return DownloadError::pull_failed(*runtime_error);
  return std::nullopt;
}

}  // namespace

// The final empty return covers a kind_ value outside the listed cases.
std::string DownloadError::display() const {
  switch (kind_) {
    case Kind::Cancelled: return "download cancelled";
    case Kind::PullFailed: return fmt::format("ollama pull failed: {}", text_);
    case Kind::Http: return fmt::format("http error: {}", text_);
  }
  return {};
}

// The flag starts clear and lives in a shared_ptr; pull_one passes it to the HTTP stream through
// cancel_flag().
DownloadSession::DownloadSession() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}

// A tag matches when it equals the id or is the id followed by ':'; e.g. id "phi" matches "phi"
// and "phi:latest" but not "phi3:latest".
bool DownloadSession::is_installed(const std::vector<std::string>& installed, std::string_view id) {
  return std::any_of(installed.begin(), installed.end(), [&](const std::string& tag) {
    if (tag == id) return true;
    return tag.size() > id.size() && tag.compare(0, id.size(), id) == 0 && tag[id.size()] == ':';
  });
}

// Returns a copy taken under the lock, so a reader never sees a half-applied update.
ModelDownloadStatus DownloadSession::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// fn and the observer both run under mutex_, so the observer sees each change in the order it was
// made.
void DownloadSession::update(const std::function<void(ModelDownloadStatus&)>& fn) {
  std::lock_guard lock(mutex_);
  fn(status_);
  if (observer_) observer_(status_);
}

// Ends the run and marks the current pull as cancelled if there is one, leaving queue, completed
// and failed unchanged.
void DownloadSession::mark_download_cancelled() {
  std::lock_guard lock(mutex_);
  status_.active = false;
  if (status_.current) status_.current->status = ModelPullState::cancelled;
  if (observer_) observer_(status_);
}

// Trailing slashes are stripped so the base and a path that starts with '/' join with a single
// slash; e.g. ("base//", "/api/tags") gives "base/api/tags".
std::string runtime_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}{}", base_url, path);
}

// Unlike agent_list_installed_models, a failed request is returned as an Http error carrying the
// client's message.
tf::Result<std::vector<std::string>, DownloadError> list_installed_models(std::string_view base_url,
                                                                          const PullLimits& limits) {
  auto body = fetch_tags(base_url, limits.tags);
  if (!body) return tf::err(DownloadError::http(std::move(body).error()));
  return model_names_from_tags(tag_entries(*body));
}

// Any failure gives an empty list, which looks the same as a runtime with no models.
std::vector<std::string> agent_list_installed_models(std::string_view base_url) {
  auto body = fetch_tags(base_url, kAgentTagsLimit);
  if (!body) return {};
  return model_names_from_tags(tag_entries(*body));
}

// Entries that are not objects, or that lack a string "name", are skipped without error.
std::vector<std::string> model_names_from_tags(const std::vector<tf::json::Value>& tags) {
  std::vector<std::string> names;
  for (const auto& tag : tags) {
    if (!tag.is_object()) continue;
    auto it = tag.find("name");
    if (it != tag.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

// Pieces that do not decode are skipped, and every decoded line without an error replaces the
// session's current progress. The first line carrying an error is kept, and the callback returns
// false; that error is returned, or none if no error line was seen.
std::optional<std::string> apply_pull_chunk(DownloadSession& session, std::string_view model_id,
                                            std::string_view chunk) {
  std::optional<std::string> error;
  for_each_piece(chunk, [&](std::string_view piece) {
    auto line = decode_pull_line(piece);
    if (!line) return true;
    if (line->error) {
      error = std::move(line->error);
      return false;
    }
    auto next = progress_from_line(model_id, *line);
    session.update([&](ModelDownloadStatus& s) { s.current = std::move(next); });
    return true;
  });
  return error;
}

tf::Result<std::vector<std::string>, DownloadError> download_missing_models(DownloadSession& session,
                                                                            std::string_view base_url,
                                                                            const std::vector<std::string>& models,
                                                                            const PullLimits& limits) {
  // An empty request returns at once, without resetting cancel or contacting the runtime.
  if (models.empty()) return std::vector<std::string>{};
  session.reset_cancel();

  auto listed = list_installed_models(base_url, limits);
  // A failed listing is treated as nothing installed, so every requested model is pulled rather
  // than the call failing.
  const std::vector<std::string> installed = listed ? std::move(listed).value() : std::vector<std::string>{};

  std::vector<std::string> to_pull;
  std::vector<std::string> result;  // have, then the ids pulled
  for (const auto& id : models) {
    if (DownloadSession::is_installed(installed, id)) {
      result.push_back(id);
    } else {
      to_pull.push_back(id);
    }
  }
  // When every model is already installed, the input is returned in its own order; otherwise the
  // result lists the installed ids first, then the pulled ones.
  if (to_pull.empty()) return models;

  // Progress lists start fresh for this run, and queue holds every id still to pull.
  session.update([&](ModelDownloadStatus& s) {
    s.active = true;
    s.queue = to_pull;
    s.completed.clear();
    s.failed.clear();
    s.current.reset();
  });

  for (const auto& id : to_pull) {
    // Checked before each model, so a cancel set between pulls stops the next one from starting.
    if (session.cancel_requested()) {
      session.mark_download_cancelled();
      return tf::err(DownloadError::cancelled());
    }
    session.update([&](ModelDownloadStatus& s) {
      s.current = progress(id, ModelPullState::downloading, 0, 0, 0.0f, "starting pull");
    });

    // A failure other than cancel ends the whole run: the id moves from queue to failed, later ids
    // stay queued, and the error is returned, so ids pulled earlier are not reported.
    if (auto failure = pull_one(session, base_url, id, limits)) {
      if (failure->kind() == DownloadError::Kind::Cancelled) {
        session.mark_download_cancelled();
        return tf::err(std::move(*failure));
      }
      session.update([&](ModelDownloadStatus& s) {
        s.failed.push_back(id);
        remove_all(s.queue, id);
        s.active = false;
        s.current = progress(id, ModelPullState::failed, 0, 0, 0.0f, failure->display());
      });
      return tf::err(std::move(*failure));
    }

    // Two separate updates, so the observer first sees this id complete and then sees the
    // completed list grow.
    session.update(
        [&](ModelDownloadStatus& s) { s.current = progress(id, ModelPullState::complete, 0, 0, 100.0f, "success"); });
    result.push_back(id);
    session.update([&](ModelDownloadStatus& s) {
      s.completed.push_back(id);
      remove_all(s.queue, id);
    });
  }

  // After a full run, current is cleared, while completed keeps every pulled id until the next run
  // clears it.
  session.update([](ModelDownloadStatus& s) {
    s.active = false;
    s.current.reset();
  });
  return result;
}

allowlist::ModelManifest manifest_from_models(const std::vector<std::string>& models) {
  allowlist::ModelManifest manifest;
  // One tag_digest entry is inserted per requested id.
  for (const auto& id : models) manifest.insert(allowlist::tag_digest(id));
  return manifest;
}

}  // namespace nightweave_core::model_manager::download
