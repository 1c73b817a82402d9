#pragma once
// Downloading models into the local model runtime through its HTTP interface, with a live progress
// record that the page polls.
//
// A DownloadSession holds one cancel flag and one ModelDownloadStatus. The pull run
// (download_missing_models) lists the installed models, pulls each requested model that is missing,
// one after the other, and streams the runtime's progress lines into the session's status. It is a
// blocking call: run it on a worker meant for long transfers. The status lock is held only for the
// moment of one update, never across a network wait, so a reader always gets the latest update
// promptly. A raised cancel flag is noticed within about 100 ms, also while the transfer is stalled.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/model_manager/allowlist.hpp"
#include "nightweave_core/model_manager/download_status.hpp"
#include "tf/json.hpp"
#include "tf/result.hpp"

namespace nightweave_core::model_manager::download {

class DownloadError {
 public:
  enum class Kind { Cancelled, PullFailed, Http };

  static DownloadError cancelled() { return DownloadError(Kind::Cancelled, {}); }
  static DownloadError pull_failed(std::string text) { return DownloadError(Kind::PullFailed, std::move(text)); }
  static DownloadError http(std::string text) { return DownloadError(Kind::Http, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "download cancelled", "ollama pull failed: {}", "http error: {}".
  std::string display() const;

  bool operator==(const DownloadError&) const = default;

 private:
  DownloadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class DownloadSession {
 public:
  // A fresh session: flag down, status inactive and empty.
  DownloadSession();
  static std::shared_ptr<DownloadSession> create() { return std::make_shared<DownloadSession>(); }
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  void reset_cancel() { cancel_->store(false, std::memory_order_release); }
  // Only raises the flag: the run notices it at its next check.
  void request_cancel() { cancel_->store(true, std::memory_order_release); }
  bool cancel_requested() const { return cancel_->load(std::memory_order_acquire); }
  const std::atomic<bool>* cancel_flag() const { return cancel_.get(); }

  // True when some installed tag equals the id, or begins with the id followed by ":".
  static bool is_installed(const std::vector<std::string>& installed, std::string_view id);

  // A copy of the whole status, taken under the status lock.
  ModelDownloadStatus status() const;
  // Changes the status under the status lock; fn must not wait for anything.
  void update(const std::function<void(ModelDownloadStatus&)>& fn);
  // Not active, and the current model (when there is one) marked cancelled.
  void mark_download_cancelled();

  // Lets tests see every change: fn gets the status as each change leaves it, under the status
  // lock. Set it before a run starts.
  void set_observer_for_tests(std::function<void(const ModelDownloadStatus&)> fn) { observer_ = std::move(fn); }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  mutable std::mutex mutex_;
  ModelDownloadStatus status_;
  std::function<void(const ModelDownloadStatus&)> observer_;
};

// The request time limits. The defaults are the product's; tests shorten them.
struct PullLimits {
  std::chrono::milliseconds tags{std::chrono::seconds(10)};    // the installed listing
  std::chrono::milliseconds pull{std::chrono::seconds(3600)};  // one whole pull, body included
};

// The base URL with every trailing "/" removed, followed by the path.
std::string runtime_url(std::string_view base_url, std::string_view path);

// The installed tags from "/api/tags", in the runtime's order. Errors are always Http.
tf::Result<std::vector<std::string>, DownloadError> list_installed_models(std::string_view base_url,
                                                                          const PullLimits& limits = {});

// The same listing with a 5-second limit for the node side; any failure gives the empty list.
std::vector<std::string> agent_list_installed_models(std::string_view base_url);

// The "name" of each element that is an object with a string "name", in order.
std::vector<std::string> model_names_from_tags(const std::vector<tf::json::Value>& tags);

// Applies one chunk of a pull stream to the session's current model: each line that parses
// becomes the current progress. A line carrying an "error" text stops reading and returns that
// text (the lines after it are not applied).
std::optional<std::string> apply_pull_chunk(DownloadSession& session, std::string_view model_id,
                                            std::string_view chunk);

// The pull run. Returns the requested ids that were installed already followed by those pulled,
// in pull order; an empty request returns at once without touching the session.
tf::Result<std::vector<std::string>, DownloadError> download_missing_models(DownloadSession& session,
                                                                            std::string_view base_url,
                                                                            const std::vector<std::string>& models,
                                                                            const PullLimits& limits = {});

// The default allowlist plus the digest of each given tag, in order.
allowlist::ModelManifest manifest_from_models(const std::vector<std::string>& models);

}  // namespace nightweave_core::model_manager::download
