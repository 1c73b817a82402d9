/*
 * Tests the trust rules that decide whether a node may run a request. The cases cover how a trust
 * class text is normalized, how a node's domain is built from its class and its owner or customer
 * id, which domains are owner-scoped, and the numbers and texts of the denial codes. The
 * parameterized ExecutionPolicy suite passes fixed NodeTrustContext values and JSON requests
 * through assert_node_may_execute and compares a verdict string. Requests carry ids both at top
 * level and in a "caps" object of claims, and the cases show which of the two wins for each field.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "nightweave_core/trust.hpp"
#include "tf/testing/case_name.hpp"

namespace {

using nightweave_core::trust::assert_node_may_execute;
using nightweave_core::trust::display_text;
using nightweave_core::trust::NodeTrustContext;
using nightweave_core::trust::normalize_trust_class;
using nightweave_core::trust::owner_scoped_domains;
using nightweave_core::trust::PolicyDenial;
using nightweave_core::trust::trust_domain_for;

// On a parse failure it records a test failure and returns a default Value, so a malformed fixture
// fails its own case and the test goes on.
tf::json::Value parse(const std::string& text) {
  auto v = tf::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : tf::json::Value();
}

// "allowed", or the denial's code text.
std::string verdict(const NodeTrustContext& node, const std::string& request) {
  const auto r = assert_node_may_execute(node, parse(request));
  // The verdict is either the literal "allowed" or the code text of the denial, which lets the
  // table below state expectations as plain strings.
  return r.ok() ? "allowed" : std::string(display_text(r.error()));
}

// Trimming covers Unicode white space such as U+00A0 and U+3000, and matching ignores case. Both
// "self" and "self_device" map to self_device, and "public" maps to guest. An unrecognized class
// such as "Robot" or "self device" comes back trimmed and lower-cased, and a blank input gives "".
TEST(TrustClasses, AreTrimmedAtUnicodeWhiteSpaceLowerCasedAndMapped) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" Self ", "self_device"},
      {"\u00a0Self_Device\u3000", "self_device"},
      {"Household\n", "household"},
      {"PUBLIC", "guest"},
      {"guest", "guest"},
      {"TARN_OWNED", "tarn_owned"},
      {"Customer", "customer"},
      {"DEMO", "demo"},
      {"Robot", "robot"},
      {"", ""},
      {" \t ", ""},
      {"self device", "self device"},
      // A zero-width space is not white space, so the class stays unknown.
      {"\u200bself", "\u200bself"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_trust_class(c.in), c.out) << '"' << c.in << '"';
}

// The domain is the upper-cased class, followed by ":" and the owner id for household and
// self_device, or by ":" and the customer id for customer, but only when that id is non-empty. The
// id is used untouched, so " u1 " keeps its blanks. tarn_owned and demo never take an id, and
// guest, public, an unknown class or an empty class all give GUEST.
TEST(TrustDomains, FollowTheClassWithTheOwnerOrCustomerIdAsGiven) {
  const struct {
    const char* cls;
    const char* owner;
    const char* customer;
    const char* domain;
  } cases[] = {
      {"household", "u1", "", "HOUSEHOLD:u1"},
      {"household", "", "c9", "HOUSEHOLD"},
      {"customer", "u1", "c9", "CUSTOMER:c9"},
      {"customer", "u1", "", "CUSTOMER"},
      {"self_device", "User-A", "", "SELF_DEVICE:User-A"},
      {" Self ", " u1 ", "", "SELF_DEVICE: u1 "},
      {"self", "", "", "SELF_DEVICE"},
      {"tarn_owned", "u1", "c9", "TARN_OWNED"},
      {"Demo", "u1", "c9", "DEMO"},
      {"guest", "u1", "", "GUEST"},
      {"public", "u1", "", "GUEST"},
      {"robot", "u1", "c9", "GUEST"},
      {"", "u1", "", "GUEST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trust_domain_for(c.cls, c.owner, c.customer), c.domain) << c.cls << '/' << c.owner << '/' << c.customer;
  }
}

// An empty caller gives the bare HOUSEHOLD and SELF_DEVICE domains; a non-empty caller gives both
// with ":" and the id appended.
TEST(OwnerScopedDomains, NameTheCallerOrStandAloneWithoutOne) {
  EXPECT_EQ(owner_scoped_domains(""), (std::set<std::string>{"HOUSEHOLD", "SELF_DEVICE"}));
  EXPECT_EQ(owner_scoped_domains("u1"), (std::set<std::string>{"HOUSEHOLD:u1", "SELF_DEVICE:u1"}));
}

TEST(PolicyDenials, CarryTheirCodeTexts) {
  const struct {
    PolicyDenial denial;
    int value;
    const char* text;
  } cases[] = {
      {PolicyDenial::TrustDomainDenied, 0, "trust_domain_denied"},
      {PolicyDenial::GuestStrangerDenied, 1, "guest_stranger_denied"},
      {PolicyDenial::GuestNotPermitted, 2, "guest_not_permitted"},
      {PolicyDenial::DemoNodeRequired, 3, "demo_node_required"},
      {PolicyDenial::ProductionNodeRequired, 4, "production_node_required"},
      {PolicyDenial::DemoModelNotAllowlisted, 5, "demo_model_not_allowlisted"},
  };
  for (const auto& c : cases) {
    // Pinning the numeric value too means any reordering of the enum fails here.
    EXPECT_EQ(static_cast<int>(c.denial), c.value);
    EXPECT_EQ(display_text(c.denial), c.text);
  }
}

// Nodes the rules are shown on.
const NodeTrustContext kHousehold{"Household", "u1", "", ""};
const NodeTrustContext kSelfDevice{"self", "u1", "", ""};
const NodeTrustContext kTarnOwned{"tarn_owned", "u1", "", ""};
const NodeTrustContext kCustomer{"customer", "u1", "c9", ""};
const NodeTrustContext kGuest{"guest", "u1", "", "GUEST"};
const NodeTrustContext kGuestWithoutOwner{"public", "", "", ""};
// The fourth field is the stored domain, empty when none is stored; this guest node stores X
// instead of GUEST.
const NodeTrustContext kGuestStoredX{"guest", "u1", "", "X"};
const NodeTrustContext kUnknownClass{"robot", "u1", "", ""};
const NodeTrustContext kDemo{"demo", "u1", "", ""};
// This node has the demo class but a stored domain other than DEMO, and the case using it is
// denied on the domain even for a valid demo job.
const NodeTrustContext kDemoStoredOther{"demo", "u1", "", "HOUSEHOLD:u1"};
// This node has the household class but the stored domain DEMO, and the cases show that the stored
// domain then decides: only demo jobs run.
const NodeTrustContext kStoredDemo{"household", "u1", "", "DEMO"};

// One table row: a rule label that also becomes the test name, a pointer to one of the node
// constants, the request JSON and the expected verdict.
struct PolicyCase {
  const char* rule;
  const NodeTrustContext* node;
  const char* request;
  const char* verdict;
};

class ExecutionPolicy : public ::testing::TestWithParam<PolicyCase> {};

// Only one verdict is reported per request, so each row names the first rule that refuses, or
// "allowed".
TEST_P(ExecutionPolicy, AllowsOrNamesTheFirstRuleThatRefuses) {
  const auto& c = GetParam();
  EXPECT_EQ(verdict(*c.node, c.request), c.verdict) << c.rule << ": " << c.request;
}

// When neither product_id nor customer_id is a non-empty string in the request or the claims, the
// request is allowed whatever the node. An empty top-level product_id does not hide one in caps. A
// job counts as demo only when both ids equal "demo" ignoring case but not blanks, so " demo" is
// an ordinary job. A top-level allowed_trust_domains key overrides the claims even when it is an
// empty list, and null falls back to the owner-scoped domains. Entries compare case-sensitively
// and non-strings are skipped. Guest rules apply only to the guest class.
INSTANTIATE_TEST_SUITE_P(
    Rules, ExecutionPolicy,
    ::testing::Values(
        // Allowed by default: no product or customer named anywhere, whatever the node's domain.
        PolicyCase{"no ids, household", &kHousehold, R"({"product_id": "", "caps": {"customer_id": ""}})", "allowed"},
        PolicyCase{"no ids, guest", &kGuest, R"({"caller_id": "u2", "allowed_trust_domains": ["NONE"]})", "allowed"},
        PolicyCase{"no ids, claims not an object", &kCustomer, R"({"caps": ["product_id", "p"]})", "allowed"},
        PolicyCase{"ids that are not strings", &kTarnOwned, R"({"product_id": 7, "caps": {"customer_id": null}})",
                   "allowed"},
        PolicyCase{"empty request id, product in claims", &kHousehold,
                   R"({"product_id": "", "caps": {"product_id": "p"}, "caller_id": "u2"})", "trust_domain_denied"},
        // A stored "DEMO" domain runs demo jobs only.
        PolicyCase{"stored DEMO, no ids", &kStoredDemo, R"({})", "production_node_required"},
        PolicyCase{"stored DEMO, demo job", &kStoredDemo,
                   R"({"product_id": "demo", "customer_id": "demo", "caps": {"model": "phi3:mini"}})", "allowed"},
        // Demo jobs and demo nodes.
        PolicyCase{"demo job, household", &kHousehold, R"({"product_id": "DEMO", "customer_id": "Demo"})",
                   "demo_node_required"},
        PolicyCase{"production job, demo node", &kDemo, R"({"product_id": "p", "caller_id": "u1"})",
                   "production_node_required"},
        PolicyCase{"no ids, demo node", &kDemo, R"({})", "production_node_required"},
        PolicyCase{"blank around demo", &kDemo, R"({"product_id": " demo", "customer_id": "demo"})",
                   "production_node_required"},
        PolicyCase{"blank around demo, household", &kHousehold,
                   R"({"product_id": "demo ", "customer_id": "demo", "caller_id": "u1"})", "allowed"},
        PolicyCase{"demo ids from claims", &kDemo,
                   R"({"caps": {"product_id": "demo", "customer_id": "DEMO", "model": " LLAMA3.2 "}})", "allowed"},
        PolicyCase{"demo node, stored domain not DEMO", &kDemoStoredOther,
                   R"({"product_id": "demo", "customer_id": "demo", "caps": {"model": "llama3.2"}})",
                   "trust_domain_denied"},
        PolicyCase{"demo model from the request, not the claims", &kDemo,
                   R"({"product_id": "demo", "customer_id": "demo", "model": "llama3.2"})",
                   "demo_model_not_allowlisted"},
        // Owner scoping: without accepted domains the caller's own domains apply.
        PolicyCase{"owner's job", &kHousehold, R"({"product_id": "p", "caller_id": "u1"})", "allowed"},
        PolicyCase{"stranger's job", &kHousehold, R"({"product_id": "p", "caller_id": "u2"})", "trust_domain_denied"},
        PolicyCase{"self device, owner in claims", &kSelfDevice,
                   R"({"customer_id": "c", "caller_id": "u2", "caps": {"caller_owner_id": "u1"}})", "allowed"},
        PolicyCase{
            "empty caller_owner_id falls back to caller_id", &kHousehold,
            R"({"product_id": "p", "caller_owner_id": "", "caller_id": "u1", "caps": {"caller_owner_id": "u2"}})",
            "allowed"},
        PolicyCase{"caller_id is never read from the claims", &kHousehold,
                   R"({"product_id": "p", "caps": {"caller_id": "u1"}})", "trust_domain_denied"},
        // Accepted domains.
        PolicyCase{"tarn-owned node accepted", &kTarnOwned,
                   R"({"product_id": "p", "allowed_trust_domains": ["TARN_OWNED"]})", "allowed"},
        PolicyCase{"customer node accepted from claims", &kCustomer,
                   R"({"customer_id": "c9", "caps": {"allowed_trust_domains": ["X", "CUSTOMER:c9"]}})", "allowed"},
        PolicyCase{"case-sensitive comparison", &kHousehold,
                   R"({"product_id": "p", "allowed_trust_domains": ["household:u1"]})", "trust_domain_denied"},
        PolicyCase{"only numbers accepted", &kHousehold, R"({"product_id": "p", "allowed_trust_domains": [1, 2]})",
                   "trust_domain_denied"},
        PolicyCase{"empty list in the request overrides the claims' list", &kHousehold,
                   R"({"product_id": "p", "caller_id": "u2", "allowed_trust_domains": [],
                       "caps": {"allowed_trust_domains": ["HOUSEHOLD:u1"]}})",
                   "trust_domain_denied"},
        PolicyCase{"null in the request overrides the claims' list", &kHousehold,
                   R"({"product_id": "p", "caller_id": "u1", "allowed_trust_domains": null,
                       "caps": {"allowed_trust_domains": ["TARN_OWNED"]}})",
                   "allowed"},
        // Guest nodes.
        PolicyCase{"guest, stranger", &kGuest,
                   R"({"product_id": "p", "caller_id": "u2", "allowed_trust_domains": ["GUEST"]})",
                   "guest_stranger_denied"},
        PolicyCase{"guest, owner", &kGuest,
                   R"({"product_id": "p", "caller_id": "u1", "allowed_trust_domains": ["GUEST"]})", "allowed"},
        PolicyCase{"guest, no caller", &kGuest, R"({"product_id": "p", "allowed_trust_domains": ["GUEST"]})",
                   "allowed"},
        PolicyCase{"guest without owner, any caller", &kGuestWithoutOwner,
                   R"({"product_id": "p", "caller_id": "u2", "allowed_trust_domains": ["GUEST"]})", "allowed"},
        PolicyCase{"guest, domain not accepted", &kGuest, R"({"product_id": "p", "caller_id": "u1"})",
                   "trust_domain_denied"},
        PolicyCase{"guest with stored domain, GUEST not accepted", &kGuestStoredX,
                   R"({"product_id": "p", "caller_id": "u1", "allowed_trust_domains": ["X"]})", "guest_not_permitted"},
        PolicyCase{"unknown class: a GUEST domain but no guest rules", &kUnknownClass,
                   R"({"product_id": "p", "caller_id": "u2", "allowed_trust_domains": ["GUEST"]})", "allowed"}),
    tf::testing::NameBy<&PolicyCase::rule>{});

// A demo job on a demo node passes only for these exact model tags, read from caps. The tag is
// trimmed of Unicode white space and lower-cased first. Suffixed tags such as "mistral:7b", larger
// sizes, a zero-width prefix, blanks, a non-string value and a missing model all give
// demo_model_not_allowlisted.
TEST(DemoModels, AreTheListedSmallModelsOnly) {
  const struct {
    const char* caps;
    bool allowed;
  } cases[] = {
      {R"({"model": "mistral"})", true},
      {R"({"model": "llama3.2"})", true},
      {R"({"model": "phi3:mini"})", true},
      {R"({"model": "gemma2:2b"})", true},
      {R"({"model": "llama3.2:1b"})", true},
      {R"({"model": "llama3.2:3b"})", true},
      {R"({"model": "qwen2.5:0.5b"})", true},
      {R"({"model": "qwen2.5:1.5b"})", true},
      {R"({"model": "\u00a0 Qwen2.5:1.5B\n"})", true},
      {R"({"model": "llama3.2:70b"})", false},
      {R"({"model": "qwen2.5:32b"})", false},
      {R"({"model": "llama3.1:405b"})", false},
      {R"({"model": "gpt-4o-mini"})", false},
      {R"({"model": "Claude-haiku"})", false},
      {R"({"model": "frontier"})", false},
      {R"({"model": "mistral:7b"})", false},
      {R"({"model": "llama3.2:1b-instruct"})", false},
      {R"({"model": "\u200bmistral"})", false},
      {R"({"model": ""})", false},
      {R"({"model": "  "})", false},
      {R"({"model": 3})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    // Both ids are "demo", so every earlier rule passes and the model allowlist alone decides the
    // verdict.
    const std::string request = std::string(R"({"product_id": "demo", "customer_id": "demo", "caps": )") + c.caps + "}";
    EXPECT_EQ(verdict(kDemo, request), c.allowed ? "allowed" : "demo_model_not_allowlisted") << c.caps;
  }
}

}  // namespace
