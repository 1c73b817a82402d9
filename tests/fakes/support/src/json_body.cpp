/*
 * Reads a request body as a JSON object twice: once with the strict reader, which gives the value
 * used for lookups, and once as an ordered document that keeps member order for member_order.
 * Either parse failing, or a top level that is not an object, gives nullopt.
 */
#include "tf_fakes/json_body.hpp"

#include "tf/json_strict.hpp"

namespace tf_fakes {

// Takes a JSON pointer. A missing or non-object target gives an empty list; "/a" in
// {"a":{"z":1,"b":2}} gives z then b.
std::vector<std::string> JsonBody::member_order(const std::string& pointer) const {
  std::vector<std::string> out;
  const nlohmann::ordered_json::json_pointer at(pointer);
  if (!ordered.contains(at) || !ordered.at(at).is_object()) return out;
  for (const auto& [key, member] : ordered.at(at).items()) out.push_back(key);
  return out;
}

std::string JsonBody::string_member(std::initializer_list<std::string_view> names) const {
  for (const auto name : names) {
    const auto it = value.find(name);
    // The first listed name with a string value wins; returns "" when none has one.
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::optional<JsonBody> read_json_body(std::string_view body) {
  auto strict = tf::json::parse_strict(body);
  if (!strict || !strict->is_object()) return std::nullopt;
  // Parsed again only once the strict reader has bounded its nesting.
  auto ordered = nlohmann::ordered_json::parse(body, nullptr, false);
  if (ordered.is_discarded()) return std::nullopt;
  return JsonBody{std::move(*strict), std::move(ordered)};
}

std::optional<JsonBody> read_json_body(const HttpRequest& request) { return read_json_body(request.body); }

}  // namespace tf_fakes
