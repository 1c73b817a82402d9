// One invoke from a page: where it comes from, whether it may run, and who answers it.
#include <fmt/format.h>

#include "core.hpp"
#include "reply.hpp"
#include "tf/diag.hpp"
#include "tf/shell/invoke_message.hpp"

namespace tf::shell::detail {
namespace {

// Same scheme, user information, host and port.
bool same_origin(std::string_view a, std::string_view b) {
  // Both URLs must parse; if either fails the origins count as different, so a message with an
  // unreadable location is refused. Path, query and fragment play no part.
  auto x = parse_url(a);
  auto y = parse_url(b);
  return x && y && x->scheme == y->scheme && x->userinfo == y->userinfo && x->host == y->host && x->port == y->port;
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string_literal(out, s);
  return out;
}

// The shell's own commands ("plugin:<group>|<name>"). False: nothing implements the key.
bool handle_builtin(Core& core, const std::string& key, const json::Value& args, const InvokeReply& reply) {
  // The core must already be built: the generated context is dereferenced without a check.
  const GeneratedContext& context = *core.context;
  const auto& v = context.package_info.version;
  if (key == "plugin:app|name") {
    reply.ok_json(json_string(context.package_info.name));
  } else if (key == "plugin:app|version") {
    reply.ok_json(json_string(fmt::format("{}.{}.{}", v.major, v.minor, v.patch)));
  } else if (key == "plugin:app|identifier") {
    reply.ok_json(json_string(context.config.identifier));
  } else if (key == "plugin:app|shell_version") {
    reply.ok_json(json_string(context.config.version));
  } else if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    // A key that is handled but given bad arguments still returns true, so the caller does not
    // also send "not found". For "plugin:event|emit_to" the error names the command as `emit_to`.
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      reply.error(
          fmt::format("invalid args `event` for command `{}`: a string is required", key.substr(key.find('|') + 1)));
      return true;
    }
    std::string event = args["event"].get<std::string>();
    // A missing payload becomes JSON null; a present one is written back out as JSON text for the
    // page.
    std::string payload = args.contains("payload") ? json::to_text(args["payload"]) : "null";
    if (key == "plugin:event|emit") {
      // Sent to every window, the sender included.
      for (auto& [label, window] : core.windows) core.emit_to_window(*window, event, payload);
    } else {
      // A missing or non-string target gives an empty label.
      std::string target =
          args.contains("target") && args["target"].is_string() ? args["target"].get<std::string>() : std::string();
      // A label that names no window emits to none, yet the reply below is still ok with null.
      if (Window* w = core.window(target)) core.emit_to_window(*w, event, payload);
    }
    reply.ok_json("null");
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Checks run in a fixed order: message shape, then the origin against the committed page, then the
// authority, and only then dispatch to the built-in commands or the app's handler.
void Core::handle_message(Window& window, JSCValue* value, WebKitScriptMessageReply* message_reply) {
  std::string text;
  // Anything other than a string is read as empty text.
  if (jsc_value_is_string(value)) {
    GCharPtr raw(jsc_value_to_string(value));
    text = raw ? raw.get() : "";
  }
  InvokeMessage message = read_invoke_message(text);
  const std::string& command = message.command;
  // The reply exists before any check, so each early return below answers the page through it.
  InvokeReply reply(std::make_shared<ReplyState>(command, message_reply, jsc_value_get_context(value)));
  if (!message.valid()) {
    reply.error("invalid invoke message");
    return;
  }
  // The origin is the committed top-frame URL; the bridge's stamp must agree with it, so a
  // message sent by a page that has since been replaced is refused.
  Caller caller{window.label, window.label, window.committed_url, false};
  PageContext page = page_context_for(window.committed_url);
  caller.local = page.local;
  // The message's URL is dereferenced only after the validity check above.
  if (!same_origin(*message.url, window.committed_url)) {
    reply.error(not_allowed_text(command));
    return;
  }
  // The window label is passed in both caller positions; a refusal's own text goes back to the
  // page.
  if (auto decided = context->authority.decide(command, window.label, window.label, page); !decided) {
    reply.error(decided.error());
    return;
  }
  json::Value args = std::move(message.args);

  // Every "plugin:" command stays with the shell and never reaches the app's invoke handler, even
  // when no built-in implements it.
  if (command.rfind("plugin:", 0) == 0) {
    if (!handle_builtin(*this, command, args, reply)) reply.error(not_found_text(command));
    return;
  }
  Invoke call{command, std::move(args), std::move(caller)};
  // With no handler installed, or one that returns false, the page gets "not found"; if the
  // handler had already answered, this second answer is dropped.
  bool handled = invoke ? invoke(handle(), call, reply) : false;
  if (!handled) reply.error(not_found_text(command));
}

}  // namespace tf::shell::detail
