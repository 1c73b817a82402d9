#include "nightweave_core/trust.hpp"

#include <algorithm>
#include <optional>

#include "tf/text.hpp"

namespace nightweave_core::trust {

namespace {

using tf::json::Value;

// Lower-casing here only feeds comparisons with ASCII words (class names, "demo", the demo
// models and forbidden substrings), so ASCII lower-casing gives the same answers as full Unicode
// lower-casing: the only non-ASCII characters whose lower case holds an ASCII letter are
// U+212A KELVIN SIGN ("k", in none of the words) and U+0130 ("i" followed by U+0307, which can
// neither end a word nor be followed by the next letter of one). Non-ASCII bytes match no ASCII
// byte either way.
using tf::ascii_lower;

std::string trimmed_lower(std::string_view s) { return ascii_lower(tf::trim_white_space(s)); }

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() ? &*it : nullptr;
}

std::optional<std::string_view> string_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

const Value& claims_of(const Value& request) {
  static const Value none;
  const Value* caps = member(request, "caps");
  return caps != nullptr ? *caps : none;
}

// The member of the request when it is a string there, else the claims' member when that is a
// string. An empty string in the request is taken as it is.
std::optional<std::string_view> taken(const Value& request, std::string_view key) {
  if (auto v = string_member(request, key)) return v;
  return string_member(claims_of(request), key);
}

bool is_non_empty_string(const Value& object, std::string_view key) {
  auto v = string_member(object, key);
  return v && !v->empty();
}

std::string caller_of(const Value& request) {
  if (auto k = taken(request, "caller_owner_id"); k && !k->empty()) return std::string(*k);
  if (auto k = string_member(request, "caller_id")) return std::string(*k);
  return {};
}

// The request's own "allowed_trust_domains" whenever it has the member, whatever its type;
// only a non-empty array replaces the caller's owner-scoped set.
std::set<std::string> accepted_domains(const Value& request, std::string_view caller) {
  const Value* list = member(request, "allowed_trust_domains");
  if (list == nullptr) list = member(claims_of(request), "allowed_trust_domains");
  if (list == nullptr || !list->is_array() || list->empty()) return owner_scoped_domains(caller);
  std::set<std::string> out;
  for (const auto& entry : *list) {
    if (entry.is_string()) out.insert(entry.get<std::string>());
  }
  return out;
}

std::string node_domain(const NodeTrustContext& node) {
  if (!node.trust_domain.empty()) return node.trust_domain;
  return trust_domain_for(node.trust_class, node.owner_id, node.customer_id);
}

tf::Status<PolicyDenial> check_demo_model(const Value& request) {
  const auto claimed = string_member(claims_of(request), "model");
  const std::string model = trimmed_lower(claimed.value_or(std::string_view{}));
  if (model.empty()) return tf::err(PolicyDenial::DemoModelNotAllowlisted);
  for (auto forbidden : kDemoForbiddenSubstrings) {
    if (model.find(forbidden) != std::string::npos) return tf::err(PolicyDenial::DemoModelNotAllowlisted);
  }
  if (std::find(std::begin(kDemoModels), std::end(kDemoModels), model) != std::end(kDemoModels)) {
    return tf::Unit{};
  }
  return tf::err(PolicyDenial::DemoModelNotAllowlisted);
}

std::string with_id(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  if (!id.empty()) {
    out += ':';
    out += id;
  }
  return out;
}

}  // namespace

std::string_view display_text(PolicyDenial denial) {
  switch (denial) {
    case PolicyDenial::TrustDomainDenied: return "trust_domain_denied";
    case PolicyDenial::GuestStrangerDenied: return "guest_stranger_denied";
    case PolicyDenial::GuestNotPermitted: return "guest_not_permitted";
    case PolicyDenial::DemoNodeRequired: return "demo_node_required";
    case PolicyDenial::ProductionNodeRequired: return "production_node_required";
    case PolicyDenial::DemoModelNotAllowlisted: return "demo_model_not_allowlisted";
  }
  return "trust_domain_denied";
}

std::string normalize_trust_class(std::string_view trust_class) {
  std::string c = trimmed_lower(trust_class);
  if (c == "self") return "self_device";
  if (c == "public") return "guest";
  return c;
}

std::string trust_domain_for(std::string_view trust_class, std::string_view owner_id, std::string_view customer_id) {
  const std::string c = normalize_trust_class(trust_class);
  if (c == "self_device") return with_id("SELF_DEVICE", owner_id);
  if (c == "household") return with_id("HOUSEHOLD", owner_id);
  if (c == "tarn_owned") return "TARN_OWNED";
  if (c == "customer") return with_id("CUSTOMER", customer_id);
  if (c == "demo") return "DEMO";
  return "GUEST";
}

std::set<std::string> owner_scoped_domains(std::string_view caller_id) {
  return {with_id("HOUSEHOLD", caller_id), with_id("SELF_DEVICE", caller_id)};
}

tf::Status<PolicyDenial> assert_node_may_execute(const NodeTrustContext& node, const Value& request) {
  // 1. A demo job names "demo" (in any letter case) as both its product and its customer.
  const std::string product = ascii_lower(taken(request, "product_id").value_or(std::string_view{}));
  const std::string customer = ascii_lower(taken(request, "customer_id").value_or(std::string_view{}));
  const bool demo_job = product == "demo" && customer == "demo";

  // 2. A node whose stored domain is "DEMO" runs demo jobs only, whatever its class.
  if (node.trust_domain == "DEMO") {
    if (demo_job) return check_demo_model(request);
    return tf::err(PolicyDenial::ProductionNodeRequired);
  }

  // 3. Demo jobs and demo nodes go together.
  const std::string node_class = normalize_trust_class(node.trust_class);
  const bool demo_node = node_class == "demo";
  if (demo_job && !demo_node) return tf::err(PolicyDenial::DemoNodeRequired);
  if (demo_node && !demo_job) return tf::err(PolicyDenial::ProductionNodeRequired);

  // 4. A demo node with a stored domain other than "DEMO" is refused.
  if (demo_job) {
    if (node_domain(node) == "DEMO") return check_demo_model(request);
    return tf::err(PolicyDenial::TrustDomainDenied);
  }

  // 5. Kept for the scheduler's own jobs, which may name neither a product nor a customer.
  const Value& claims = claims_of(request);
  if (!is_non_empty_string(request, "customer_id") && !is_non_empty_string(claims, "customer_id") &&
      !is_non_empty_string(request, "product_id") && !is_non_empty_string(claims, "product_id")) {
    return tf::Unit{};
  }

  // 6.-8. The node's domain must be one the job accepts; a guest node also needs "GUEST"
  // accepted and a caller that is its owner (when both are known).
  const std::string caller = caller_of(request);
  const std::set<std::string> accepted = accepted_domains(request, caller);
  if (accepted.count(node_domain(node)) == 0) return tf::err(PolicyDenial::TrustDomainDenied);
  if (node_class == "guest") {
    if (!caller.empty() && !node.owner_id.empty() && caller != node.owner_id) {
      return tf::err(PolicyDenial::GuestStrangerDenied);
    }
    if (accepted.count("GUEST") == 0) return tf::err(PolicyDenial::GuestNotPermitted);
  }
  return tf::Unit{};
}

}  // namespace nightweave_core::trust
