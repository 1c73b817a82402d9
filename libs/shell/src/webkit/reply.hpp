#pragma once
// The pending answer to one invoke: the page's reply object, answered once on the main thread.

#include <atomic>
#include <memory>
#include <string>

#include "core.hpp"

namespace tf::shell::detail {

// The envelope the page's script unwraps: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_envelope(bool ok, const std::string& payload);

class ReplyState {
 public:
  // Takes a reference to `reply` and to the message's script context; main thread only.
  ReplyState(std::string command, WebKitScriptMessageReply* reply, JSCContext* context);
  ~ReplyState();
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  // ok: payload is JSON text; otherwise the plain error text. Only the first answer counts.
  void answer(bool ok, std::string payload);
  bool answered() const { return answered_.load(); }

 private:
  std::string command_;
  WebKitScriptMessageReply* reply_;  // one reference, handed to the main thread with the answer
  JSCContext* context_;              // one reference, likewise
  std::atomic<bool> answered_{false};
};

}  // namespace tf::shell::detail
