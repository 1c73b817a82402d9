/*
 * Reads a page's invoke message from JSON text, keeping only fields of the expected type.
 */
#include "tf/shell/invoke_message.hpp"

#include <utility>

namespace tf::shell {

InvokeMessage read_invoke_message(std::string_view text) {
  InvokeMessage message;
  auto parsed = json::parse(text);
  // Text that is not a JSON object yields an empty message, not an error.
  if (!parsed || !parsed->is_object()) return message;
  json::Value& object = *parsed;
  if (auto it = object.find("cmd"); it != object.end() && it->is_string()) message.command = it->get<std::string>();
  if (auto it = object.find("url"); it != object.end() && it->is_string()) message.url = it->get<std::string>();
  // Arguments of any type are kept except null.
  if (auto it = object.find("args"); it != object.end() && !it->is_null()) message.args = std::move(*it);
  return message;
}

}  // namespace tf::shell
