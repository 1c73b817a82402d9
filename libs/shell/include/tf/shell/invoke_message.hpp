#pragma once
// The message a page's bridge script posts for one invoke: JSON text
// {"cmd": "<command>", "args": <value>, "url": "<the page's address>"}.

#include <optional>
#include <string>
#include <string_view>

#include "tf/json.hpp"

namespace tf::shell {

struct InvokeMessage {
  std::string command;                       // empty when the text holds no command name
  std::optional<std::string> url;            // the page's stamp; none when missing or not a string
  json::Value args = json::Value::object();  // an object when absent or null
  // A message the bridge acts on: a command and a stamp.
  bool valid() const { return !command.empty() && url.has_value(); }
};

// Reads the text with the base library's nesting limit; text that is not JSON, is nested too
// deeply or is not an object gives a message that is not valid.
InvokeMessage read_invoke_message(std::string_view text);

}  // namespace tf::shell
