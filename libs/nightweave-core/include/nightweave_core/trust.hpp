#pragma once
// Whether this node may run a job: the node's trust class and domain against the product,
// customer, caller and accepted domains the job names directly or through its claims ("caps").
//
// Trust classes and their domains (class trimmed and lower-cased; ids used exactly as given):
//   "self", "self_device"  -> "self_device"  "SELF_DEVICE:<owner>"   ("SELF_DEVICE" without owner)
//   "household"            -> "household"    "HOUSEHOLD:<owner>"     ("HOUSEHOLD" without owner)
//   "tarn_owned"           -> "tarn_owned"   "TARN_OWNED"
//   "customer"             -> "customer"     "CUSTOMER:<customer>"   ("CUSTOMER" without customer)
//   "demo"                 -> "demo"         "DEMO"
//   "guest", "public"      -> "guest"        "GUEST"
//   anything else          -> unchanged      "GUEST"
//
// Everything here is a pure function of its arguments.

#include <set>
#include <string>
#include <string_view>

#include "tf/json.hpp"
#include "tf/result.hpp"

namespace nightweave_core::trust {

// The node's side of the check, copied from the agent state for each job.
struct NodeTrustContext {
  std::string trust_class;   // as configured, any letter case
  std::string owner_id;      // empty when none is set
  std::string customer_id;   // empty when none
  std::string trust_domain;  // empty when none is stored: then derived with trust_domain_for
};

// Why a job is refused. The values are fixed; display_text gives each one's code text.
enum class PolicyDenial {
  TrustDomainDenied = 0,        // "trust_domain_denied"
  GuestStrangerDenied = 1,      // "guest_stranger_denied"
  GuestNotPermitted = 2,        // "guest_not_permitted"
  DemoNodeRequired = 3,         // "demo_node_required"
  ProductionNodeRequired = 4,   // "production_node_required"
  DemoModelNotAllowlisted = 5,  // "demo_model_not_allowlisted"
};

std::string_view display_text(PolicyDenial denial);

// The models a demo job may name (after trimming and lower-casing), and the substrings that
// refuse a model before the list is consulted.
inline constexpr std::string_view kDemoModels[] = {
    "mistral", "llama3.2", "phi3:mini", "gemma2:2b", "llama3.2:1b", "llama3.2:3b", "qwen2.5:0.5b", "qwen2.5:1.5b",
};
inline constexpr std::string_view kDemoForbiddenSubstrings[] = {"70b", "32b", "405b", "gpt-4", "claude", "frontier"};

// Trimmed of white space, lower-cased, "self" -> "self_device", "public" -> "guest".
std::string normalize_trust_class(std::string_view trust_class);

std::string trust_domain_for(std::string_view trust_class, std::string_view owner_id, std::string_view customer_id);

// {"HOUSEHOLD:<caller>", "SELF_DEVICE:<caller>"}, or {"HOUSEHOLD", "SELF_DEVICE"} for the empty caller.
std::set<std::string> owner_scoped_domains(std::string_view caller_id);

// Success when the node may run the job; otherwise the first rule that refuses it. The request
// is the run request as a JSON object; of its members only "product_id", "customer_id",
// "caller_owner_id", "caller_id", "allowed_trust_domains" and "caps" are read, and of the
// claims only those same names and "model".
//
// A job that names neither a product nor a customer anywhere is allowed on any node that is
// not a demo node, without a domain check: the scheduler's own jobs may name neither.
tf::Status<PolicyDenial> assert_node_may_execute(const NodeTrustContext& node, const tf::json::Value& request);

}  // namespace nightweave_core::trust
