#pragma once
// The one reader of what the application sends to the stand-ins: a request body read as one JSON
// object, with the base library's strict reader (its nesting limit for outside input), and kept
// a second time in the order the text gives its members, for stand-ins that check a writer's order.
//
//   auto body = read_json_body(request);
//   if (!body) return refuse("body is not a JSON object");
//   if (body->member_order() != std::vector<std::string>{"state", "timestamp"}) ...
//   const std::string model = body->string_member({"model", "name"});

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tf/json.hpp"
#include "tf_fakes/http_server.hpp"

namespace tf_fakes {

struct JsonBody {
  tf::json::Value value;
  nlohmann::ordered_json ordered;

  // The member names of the object at this JSON pointer ("" for the body itself), in the order
  // sent; empty when there is no object there.
  std::vector<std::string> member_order(const std::string& pointer = "") const;
  // The first of the named members that is a string; "" when none is.
  std::string string_member(std::initializer_list<std::string_view> names) const;
};

// Nothing when the body is not one JSON object.
std::optional<JsonBody> read_json_body(std::string_view body);
std::optional<JsonBody> read_json_body(const HttpRequest& request);

}  // namespace tf_fakes
