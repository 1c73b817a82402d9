/*
 * Builds the envelope the page receives and carries each invoke's answer back exactly once. The
 * first call to answer wins through an atomic flag, moves the held WebKit reply and script context
 * out, and posts a main-thread task that returns the envelope and drops both references. A state
 * destroyed without an answer sends an error that names its command.
 */
#include "reply.hpp"

#include <fmt/format.h>

namespace tf::shell::detail {

// An ok payload goes in verbatim and must already be JSON text; an error is quoted, so "x" becomes
// {"ok":false,"error":"x"}.
std::string reply_envelope(bool ok, const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 32);
  if (ok) {
    out.append("{\"ok\":true,\"value\":").append(payload).push_back('}');
  } else {
    out.append("{\"ok\":false,\"error\":");
    json::append_string_literal(out, payload);
    out.push_back('}');
  }
  return out;
}

ReplyState::ReplyState(std::string command, WebKitScriptMessageReply* reply, JSCContext* context)
    : command_(std::move(command)),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

ReplyState::~ReplyState() {
  if (!answered_.load()) answer(false, fmt::format("Command {} did not reply", command_));
}

void ReplyState::answer(bool ok, std::string payload) {
  // The atomic exchange lets only one answer through, even when calls race from different threads.
  if (answered_.exchange(true)) return;
  WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
  JSCContext* context = std::exchange(context_, nullptr);
  post_to_main([reply, context, text = reply_envelope(ok, payload)] {
    // Adopts the context reference taken in the constructor, so it is released when the task ends.
    GRef<JSCContext> owned_context(context);
    GRef<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    webkit_script_message_reply_unref(reply);
  });
}

}  // namespace tf::shell::detail
