// Registration with the control plane against the stand-in, which checks the body's form and
// verifies the signature with libsodium.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mesh_fakes.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/vane.hpp"
#include "tf/encoding.hpp"
#include "tf/record.hpp"

namespace {

using nightweave_core::assessment::HardwareProfile;
using nightweave_core::crypto::NodeKeys;
using nightweave_core::crypto::SigningKey;
using nightweave_core::vane::register_with_vane;
using nightweave_core::vane::VaneError;
using tf_fakes::FakeControlPlane;
using tf_fakes::HttpReply;

// The quoted, non-ASCII GPU name exercises escaping inside the signed canonical profile.
HardwareProfile sample_profile() {
  HardwareProfile p;
  p.os = "macos";
  p.cpu_cores = 10;
  p.ram_gb = 32;
  p.gpus = {{"Apple M2 Pro", 32}, {"Second \"GPU\" é", 8}};
  return p;
}

// Members are initialized in declaration order, and signing is derived from keys, so keys must
// stay first; value() requires that a signing key can be made from them.
struct Node {
  NodeKeys keys = NodeKeys::generate();
  SigningKey signing = keys.signing_key().value();
  std::string box_b64 = tf::base64_encode(keys.box_public);
};

TEST(Registration, BodyIsSortedSignedAndAccepted) {
  FakeControlPlane plane;
  // The control plane returns this URL as scheduler_url in its answer.
  plane.set_scheduler_url("http://127.0.0.1:9/sched");
  Node node;
  // A doubled trailing slash on the base still yields the single-slash target checked below.
  auto r = register_with_vane(plane.base_url() + "//", "tallowfinch", "jwt.of.user", node.box_b64, sample_profile(),
                              node.signing);
  ASSERT_TRUE(r) << r.error().display() << " / " << plane.last_refusal();
  EXPECT_EQ(r->node_id, "vane-node-1");
  EXPECT_EQ(r->enroll_token, "enroll-token-1");
  EXPECT_EQ(r->scheduler_url, "http://127.0.0.1:9/sched");
  EXPECT_FALSE(r->dev_auth);
  EXPECT_FALSE(r->dev_auth_note);
  EXPECT_TRUE(r->config.recommended_models.empty());

  auto requests = plane.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/nodes/register");  // one "/" whatever the base ended in
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  const std::string& body = requests[0].body;
  // Members in key order at both levels, compact.
  EXPECT_THAT(body, testing::StartsWith("{\"ed25519_public_key\":\""));
  // Inside hardware_profile the null bench_score sorts first, and box_public_key has been added to
  // the profile ahead of cpu_cores.
  const auto hp = body.find("\"hardware_profile\":{\"bench_score\":null,\"box_public_key\":\"" + node.box_b64 +
                            "\",\"cpu_cores\":10,\"gpus\":[{\"name\":\"Apple M2 Pro\",\"vram_gb\":32},");
  EXPECT_NE(hp, std::string::npos) << body;
  // Comparing with npos only asserts that the run was found; identity_jwt, product and signature
  // follow hardware_profile in key order.
  EXPECT_LT(body.find("\"identity_jwt\":\"jwt.of.user\",\"product\":\"tallowfinch\",\"signature\":\""),
            std::string::npos);

  auto regs = plane.registrations();
  ASSERT_EQ(regs.size(), 1u);
  // A 32-byte Ed25519 public key in base64 is 44 characters.
  EXPECT_EQ(regs[0].ed25519_public_key.size(), 44u);
  EXPECT_EQ(tf::base64_decode(regs[0].ed25519_public_key).value(),
            std::vector<std::uint8_t>(node.signing.public_key().begin(), node.signing.public_key().end()));
}

// The signature covers exactly identity_jwt followed by the canonical profile: changing one
// character of either breaks it.
TEST(Registration, SignatureBreaksAfterOneCharacterChange) {
  Node node;
  const std::string body = nightweave_core::vane::registration_body("tallowfinch", "jwt.of.user", node.box_b64,
                                                                    sample_profile(), node.signing);
  auto parsed = tf::json::parse(body).value();
  const auto pk = tf::base64_decode(parsed["ed25519_public_key"].get<std::string>()).value();
  const auto sig = tf::base64_decode(parsed["signature"].get<std::string>()).value();
  ASSERT_EQ(parsed["signature"].get<std::string>().size(), 88u);
  const std::string jwt = parsed["identity_jwt"];
  // Re-serializing the parsed profile compactly gives back the exact bytes that were signed after
  // the jwt.
  const std::string profile = tf::json::to_text(parsed["hardware_profile"]);
  // The signed message is the jwt text followed directly by the profile text, with no separator.
  EXPECT_TRUE(tf_fakes::verify_ed25519(pk, sig, jwt + profile));

  std::string other_jwt = jwt;
  other_jwt[0] = 'k';
  std::string other_profile = profile;
  // Replaces the first "10" in the profile text; any single change to either part must break
  // verification.
  other_profile.replace(other_profile.find("10"), 2, "11");
  EXPECT_FALSE(tf_fakes::verify_ed25519(pk, sig, other_jwt + profile));
  EXPECT_FALSE(tf_fakes::verify_ed25519(pk, sig, jwt + other_profile));
}

TEST(Registration, EmptyIdentityTokenSignsTheProfileAlone) {
  Node node;
  auto profile = nightweave_core::vane::profile_value_with_box(sample_profile(), node.box_b64);
  // With an empty jwt, the message is the profile text alone.
  EXPECT_EQ(nightweave_core::vane::registration_message("", profile), tf::json::to_text(profile));
  // A profile that is not an object is signed as "{}" after the jwt, so an array and a string give
  // the same message.
  EXPECT_EQ(nightweave_core::vane::registration_message("p", tf::json::Value::array({1, 2})), "p{}");
  EXPECT_EQ(nightweave_core::vane::registration_message("p", "text"), "p{}");
}

TEST(Registration, CanonicalCopyOrdersKeysAtEveryLevel) {
  // Keys sort by byte value, so uppercase "B" comes before lowercase "a" and "b"; arrays keep
  // their order while objects inside them are sorted.
  auto v = tf::json::parse(R"({"b":1,"a":[{"z":1,"y":2}],"B":{"d":null,"c":true}})").value();
  EXPECT_EQ(tf::json::to_text(nightweave_core::vane::canonicalize_json_value(v)),
            R"({"B":{"c":true,"d":null},"a":[{"y":2,"z":1}],"b":1})");
}

// The expected error display for one scripted reply.
struct ReplyCase {
  const char* name;
  HttpReply reply;
  const char* display;  // the whole display text, or its start when prefix is true
  bool prefix = false;
};

// Builds a complete success answer and removes one member, so a test can check which missing
// member is reported; dev_auth and dev_auth_note are not among these members.
std::string full_answer_without(const char* member) {
  tf::json::Value a = {{"node_id", "n"},
                       {"enroll_token", "t"},
                       {"enroll_token_id", "i"},
                       {"enroll_token_expires_at", "x"},
                       {"policy_token", "p"},
                       {"policy_expires_at", "y"},
                       {"policy_public_key", "k"},
                       {"scheduler_url", "s"},
                       {"config", {{"scheduler_url", "s"}, {"check_in_interval_seconds", 5}}}};
  a.erase(member);
  return tf::json::to_text(a);
}

TEST(Registration, EveryReplyErrorHasItsText) {
  // Non-2xx replies read "registration rejected: status <code> <reason>: <body>", while bad 2xx
  // bodies and transport failures start with "http: ".
  const std::vector<ReplyCase> cases = {
      {"403 empty", HttpReply::json(403, ""), "registration rejected: status 403 Forbidden: "},
      {"401", HttpReply::json(401, "{\"error\":\"token expired\"}"),
       "registration rejected: status 401 Unauthorized: {\"error\":\"token expired\"}"},
      {"500", HttpReply::json(500, "boom"), "registration rejected: status 500 Internal Server Error: boom"},
      {"invalid utf-8 body", HttpReply::json(400, "a\xff"),
       "registration rejected: status 400 Bad Request: a\xEF\xBF\xBD"},
      {"not json", HttpReply::json(200, "<html>"), "http: ", true},
      {"missing policy key", HttpReply::json(200, full_answer_without("policy_public_key")),
       "http: missing field `policy_public_key`"},
      {"duplicate member", HttpReply::json(200, "{\"node_id\":\"a\",\"node_id\":\"b\"}"),
       "http: duplicate field `node_id`"},
      {"short array", HttpReply::json(200, "[\"a\",\"b\"]"),
       "http: invalid length 2, expected struct RegisterResponse with 11 elements"},
      {"wrong kind", HttpReply::json(200, "7"), "http: invalid type: integer `7`, expected struct RegisterResponse"},
      {"trailing characters", HttpReply::json(200, full_answer_without("dev_auth") + "x"), "http: ", true},
      {"dropped connection",
       [] {
         // A reply that drops the connection instead of answering must also surface as an http
         // error.
         HttpReply r;
         r.drop = true;
         return r;
       }(),
       "http: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plane and node for each case keep scripted replies and keys from leaking between
    // cases.
    FakeControlPlane plane;
    plane.script(c.reply);
    Node node;
    auto r = register_with_vane(plane.base_url(), "tallowfinch", "jwt", node.box_b64, sample_profile(), node.signing);
    ASSERT_FALSE(r);
    // Prefix cases check only the start, because the rest of the decoder's text is not fixed by
    // the test.
    if (c.prefix) EXPECT_THAT(r.error().display(), testing::StartsWith(c.display));
    else EXPECT_EQ(r.error().display(), c.display);
  }
}

// Bodies over the 256 KiB cap: a refusal keeps its status and the first 1024 bytes of its body,
// never splitting a UTF-8 sequence; an accepting answer that long is no answer.
TEST(Registration, BodiesOverTheCap) {
  // 300 KiB is over the 256 KiB cap.
  const std::string big(300 * 1024, 'x');
  // A two-byte character straddling byte 1024: the text stops before it.
  const std::string straddling = std::string(1023, 'y') + "\xC3\xA9" + big;
  struct Case {
    const char* name;
    HttpReply reply;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"refusal", HttpReply::json(503, big),
       "registration rejected: status 503 Service Unavailable: " + std::string(1024, 'x')},
      {"refusal cut before a character", HttpReply::json(400, straddling),
       "registration rejected: status 400 Bad Request: " + std::string(1023, 'y')},
      {"acceptance", HttpReply::json(200, big), "http: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControlPlane plane;
    plane.script(c.reply);
    Node node;
    auto r = register_with_vane(plane.base_url(), "tallowfinch", "jwt", node.box_b64, sample_profile(), node.signing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// Three replies are scripted and served in order, one per call below; each is turned into text
// when scripted, so later edits to answer leave the earlier replies unchanged.
TEST(Registration, OptionalMembersAndNulls) {
  FakeControlPlane plane;
  // The full answer has no dev_auth; a null dev_auth_note and an unknown extra member are both
  // accepted.
  auto answer = tf::json::parse(full_answer_without("dev_auth")).value();
  answer["dev_auth_note"] = nullptr;
  answer["extra"] = {1, 2};
  // Leading spaces and a trailing newline around the body are accepted.
  plane.script(HttpReply::json(200, "  " + tf::json::to_text(answer) + "\n"));
  // A null dev_auth is refused as not a boolean, unlike the null dev_auth_note.
  answer["dev_auth"] = nullptr;
  plane.script(HttpReply::json(200, tf::json::to_text(answer)));
  answer["dev_auth"] = true;
  // A null recommended_models is refused as not a sequence.
  answer["config"]["recommended_models"] = nullptr;
  plane.script(HttpReply::json(200, tf::json::to_text(answer)));
  Node node;
  auto call = [&] {
    return register_with_vane(plane.base_url(), "tallowfinch", "jwt", node.box_b64, sample_profile(), node.signing);
  };
  auto first = call();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->dev_auth_note);
  EXPECT_FALSE(first->dev_auth);
  // The interval comes from the nested config object.
  EXPECT_EQ(first->config.check_in_interval_seconds, 5);
  EXPECT_EQ(call().error().display(), "http: invalid type: null, expected a boolean");
  EXPECT_EQ(call().error().display(), "http: invalid type: null, expected a sequence");
}

TEST(Registration, UnreachableOrMalformedBaseIsATransportError) {
  Node node;
  // An empty base, an unparsable one and an unreachable port all fail as transport errors with the
  // "http: " prefix.
  for (const char* base : {"", "not a url", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(base);
    auto r = register_with_vane(base, "tallowfinch", "jwt", node.box_b64, sample_profile(), node.signing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VaneError::Kind::transport);
    EXPECT_THAT(r.error().display(), testing::StartsWith("http: "));
  }
}

}  // namespace
