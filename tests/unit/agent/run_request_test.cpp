// The run request body: the content type and size refusals, both JSON forms, every data and
// syntax refusal with its status, path and position, and the value handed to the policy.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nightweave_core/agent/run_request.hpp"

namespace nightweave_core::agent {
namespace {

// The five members every object form needs, without braces. kRequired is 109 characters, so
// kMinimal is 111 and a character after " " lands at column 113.
const std::string kRequired =
    R"("job_id":"j1","ciphertext_b64":"Y3Q=","recipient_pub_b64":"cmVj","caller_box_pub_b64":"Y2Fs","caller_id":"c1")";
const std::string kMinimal = "{" + kRequired + "}";
// Each message prefix belongs to one status: 422, 400 and 415 in turn.
const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
const std::string k400 = "Failed to parse the request body as JSON: ";
const std::string k415 = "Expected request with `Content-Type: application/json`";

// kMinimal with one more member written first, so that positions are easy to count.
std::string with_first(const std::string& member) { return "{" + member + "," + kRequired + "}"; }

// The ten elements the array form needs at least, then `more`.
std::string array_form(const std::string& more = "") {
  // Only positions matter here. Ten elements is the fewest the decoder takes, and it takes up to
  // 16.
  return R"(["j1",0,null,"Y3Q=","cmVj","Y2Fs",null,"c1",null,null)" + more + "]";
}

// Arrays nested `levels` deep in caps, the request object around them being the first level.
std::string caps_nested(std::size_t levels) {
  // levels '[' then levels ']' with nothing between, so the innermost array is empty.
  return with_first(R"("caps":)" + std::string(levels, '[') + std::string(levels, ']'));
}

// Flattens the result into "ok" or "<status> <message>", so each case is one string compare.
std::string outcome(std::optional<std::string_view> content_type, const std::string& body) {
  auto r = decode_run_request(content_type, body);
  if (r) return "ok";
  return std::to_string(r.error().status) + " " + r.error().message;
}

// Content type is matched without regard to case or surrounding spaces. Parameters must have a
// value, and a subtype ending in +json is taken. It is judged before the body, so even an empty
// body gets 415. A syntax fault gives 400 and a wrong shape or value 422. The job id refusals
// carry the 422 text with status 400 and no position. A number out of range, as 1e999, is a 400.
// caller_owner_id is no request field: repeated, or of any type, it is skipped.
TEST(RunRequestDecode, RefusalsWithStatusAndText) {
  const std::optional<std::string_view> json = "application/json";
  struct Case {
    std::optional<std::string_view> content_type;
    std::string body;
    std::string expected;
  } cases[] = {
      // content type: tested first, before the body
      {std::nullopt, kMinimal, "415 " + k415},
      {std::nullopt, "", "415 " + k415},
      {"text/json", kMinimal, "415 " + k415},
      {"application/jsonx", kMinimal, "415 " + k415},
      {"application/json+xml", kMinimal, "415 " + k415},
      {"application/+json", kMinimal, "415 " + k415},
      {"application/json; charset", kMinimal, "415 " + k415},
      {"application/json, text/plain", kMinimal, "415 " + k415},
      {"application/json\x01", kMinimal, "415 " + k415},
      {"application/json; charset=\xc3\xa9", kMinimal, "415 " + k415},
      {"", kMinimal, "415 " + k415},
      {"application/json", kMinimal, "ok"},
      {"Application/JSON", kMinimal, "ok"},
      {" application/json;\tcharset=utf-8 ", kMinimal, "ok"},
      {"application/json; charset=\"utf-8\"", kMinimal, "ok"},
      {"application/problem+json", kMinimal, "ok"},
      {"application/vnd.mesh.run+JSON; v=1", kMinimal, "ok"},
      // the document
      {json, "", "400 " + k400 + "EOF while parsing a value at line 1 column 1"},
      {json, "{}", "422 " + k422 + "missing field `job_id` at line 1 column 2"},
      {json, "{} x", "422 " + k422 + "missing field `job_id` at line 1 column 2"},
      {json, kMinimal + " x", "400 " + k400 + "trailing characters at line 1 column 113"},
      {json, R"({"job_id":"j1")", "400 " + k400 + "EOF while parsing an object at line 1 column 15"},
      {json, "5", "422 " + k422 + "invalid type: integer `5`, expected struct RunRequest at line 1 column 1"},
      {json, "null", "422 " + k422 + "invalid type: null, expected struct RunRequest at line 1 column 4"},
      {json, "{'job_id':1}", "400 " + k400 + "key must be a string at line 1 column 2"},
      // fields: missing, repeated, spelled otherwise
      {json,
       R"({"JOB_ID":"j1","ciphertext_b64":"Y3Q=","recipient_pub_b64":"cmVj","caller_box_pub_b64":"Y2Fs","caller_id":"c1"})",
       "422 " + k422 + "missing field `job_id` at line 1 column 111"},
      {json, R"({"job_id":"j1","caller_id":"c"})",
       "422 " + k422 + "missing field `ciphertext_b64` at line 1 column 31"},
      {json, with_first(R"("caller_id":"c1")"), "422 " + k422 + "duplicate field `caller_id` at line 1 column 123"},
      {json, with_first(R"("policy_hash":"","policy_hash":"")"),
       "422 " + k422 + "duplicate field `policy_hash` at line 1 column 32"},
      {json, with_first(R"("caller_owner_id":"o","caller_owner_id":7)"), "ok"},
      // field values
      {json, with_first(R"("attempt_id":2147483648)"),
       "422 " + k422 + "attempt_id: invalid value: integer `2147483648`, expected i32 at line 1 column 24"},
      {json, with_first(R"("attempt_id":-2147483649)"),
       "422 " + k422 + "attempt_id: invalid value: integer `-2147483649`, expected i32 at line 1 column 25"},
      {json, with_first(R"("attempt_id":-1)"), "ok"},
      {json, with_first(R"("attempt_id":1.5)"),
       "422 " + k422 + "attempt_id: invalid type: floating point `1.5`, expected i32 at line 1 column 17"},
      {json, with_first(R"("attempt_id":null)"),
       "422 " + k422 + "attempt_id: invalid type: null, expected i32 at line 1 column 18"},
      {json, with_first(R"("pinned_seed":9223372036854775808)"),
       "422 " + k422 + "pinned_seed: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 34"},
      {json, with_first(R"("pinned_seed":1.0)"),
       "422 " + k422 + "pinned_seed: invalid type: floating point `1.0`, expected i64 at line 1 column 18"},
      {json, with_first(R"("pinned_seed":"7")"),
       "422 " + k422 + "pinned_seed: invalid type: string \"7\", expected i64 at line 1 column 18"},
      {json, with_first(R"("pinned_seed":1e999)"),
       "400 " + k400 + "pinned_seed: number out of range at line 1 column 16"},
      {json, with_first(R"("customer_id":null)"),
       "422 " + k422 + "customer_id: invalid type: null, expected a string at line 1 column 19"},
      {json, with_first(R"("job_id":7)"),
       "422 " + k422 + "job_id: invalid type: integer `7`, expected a string at line 1 column 11"},
      // a job id that would be no path segment of its own
      {json,
       R"({"job_id":".","ciphertext_b64":"Y3Q=","recipient_pub_b64":"cmVj","caller_box_pub_b64":"Y2Fs","caller_id":"c1"})",
       "400 " + k422 + R"(job_id: invalid value: string ".", expected a job id other than "", "." and "..")"},
      {json,
       R"({"job_id":"..","ciphertext_b64":"Y3Q=","recipient_pub_b64":"cmVj","caller_box_pub_b64":"Y2Fs","caller_id":"c1"})",
       "400 " + k422 + R"(job_id: invalid value: string "..", expected a job id other than "", "." and "..")"},
      {json,
       R"({"job_id":"","ciphertext_b64":"Y3Q=","recipient_pub_b64":"cmVj","caller_box_pub_b64":"Y2Fs","caller_id":"c1"})",
       "400 " + k422 + R"(job_id: invalid value: string "", expected a job id other than "", "." and "..")"},
      {json,
       R"({"job_id":"...","ciphertext_b64":"Y3Q=","recipient_pub_b64":"cmVj","caller_box_pub_b64":"Y2Fs","caller_id":"c1"})",
       "ok"},
      {json, R"(["..",0,null,"Y3Q=","cmVj","Y2Fs",null,"c1",null,null])",
       "400 " + k422 + R"(job_id: invalid value: string "..", expected a job id other than "", "." and "..")"},
      {json, with_first(R"("node_pseudonym":false)"),
       "422 " + k422 + "node_pseudonym: invalid type: boolean `false`, expected a string at line 1 column 23"},
      {json, with_first(R"("allowed_trust_domains":"a")"),
       "422 " + k422 + "allowed_trust_domains: invalid type: string \"a\", expected a sequence at line 1 column 28"},
      {json, with_first(R"("allowed_trust_domains":["a","b",null])"),
       "422 " + k422 + "allowed_trust_domains[2]: invalid type: null, expected a string at line 1 column 38"},
      {json, "{\n  \"caps\": {\"m\": [1,\n    2,]}}", "400 " + k400 + "caps.m: trailing comma at line 3 column 7"},
      // the array form
      {json, array_form(), "ok"},
      {json, array_form(R"(,"c","p","s","e",[],"h")"), "ok"},
      {json, R"(["j1",0,null,"Y3Q=","cmVj","Y2Fs",null,"c1",null])",
       "422 " + k422 + "invalid length 9, expected struct RunRequest with 16 elements at line 1 column 49"},
      {json, R"(["j1"])",
       "422 " + k422 + "invalid length 2, expected struct RunRequest with 16 elements at line 1 column 6"},
      {json, "[]", "422 " + k422 + "invalid length 0, expected struct RunRequest with 16 elements at line 1 column 2"},
      {json, array_form(R"(,"c","p","s","e",[],"h","x")"), "400 " + k400 + "trailing characters at line 1 column 78"},
      {json, array_form(R"(,"c","p","s","e",[],"h",)"), "400 " + k400 + "trailing comma at line 1 column 78"},
      {json, R"([5])", "422 " + k422 + "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {json, R"(["j1",0,null,"Y3Q=","cmVj","Y2Fs",null,"c1",null,null,null])",
       "422 " + k422 + "[10]: invalid type: null, expected a string at line 1 column 58"},
      // nesting: the request object is level 1, caps may reach level 127
      {json, caps_nested(126), "ok"},
      {json, caps_nested(127),
       "400 " + k400 + "caps" +
           [] {
             // 126 arrays inside the request object make 127 levels and pass; a 127th array, level
             // 128, fails. "caps" fills columns 2 to 7, ':' is column 8, and the brackets start at
             // 9, so the 127th '[' is at column 135. Its path is index 0 of the 126 arrays around
             // it.
             std::string p;
             for (int i = 0; i < 126; ++i) p += "[0]";
             return p;
           }() +
           ": recursion limit exceeded at line 1 column 135"},
      {json, std::string(100'000, '['),
       "400 " + k400 +
           [] {
             // With no object around them, the 128th '[' fails at column 128, inside 127 arrays.
             std::string p;
             for (int i = 0; i < 127; ++i) p += "[0]";
             return p;
           }() +
           ": recursion limit exceeded at line 1 column 128"},
  };
  // Positions are 1-based columns. A bad value is reported at its last character: in
  // with_first("attempt_id":2147483648) the number fills columns 15 to 24. A missing field is
  // reported at the closing brace, so "{} x" reports it before the trailing x. A repeated key is
  // reported at the colon after it, e.g. column 32 for the second policy_hash. Paths name a field,
  // an index in brackets or a dotted route such as caps.m. The body is cut to 200 characters
  // because the nesting case runs to 100,000.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.content_type, c.body), c.expected)
        << (c.content_type ? std::string(*c.content_type) : "(no content type)") << " " << c.body.substr(0, 200);
  }
}

TEST(RunRequestDecode, BodySizeLimitIsTwoMebibytes) {
  std::string body = kMinimal;
  // Pads with spaces to exactly the limit, which the next line pins at 2 MiB, 2 * 1024 * 1024
  // bytes.
  body.append(run_request_body_limit - body.size(), ' ');
  ASSERT_EQ(body.size(), 2'097'152u);
  EXPECT_EQ(outcome("application/json", body), "ok");
  body.push_back(' ');
  // One byte over the limit is refused with 413 before any parsing.
  EXPECT_EQ(outcome("application/json", body), "413 Failed to buffer the request body: length limit exceeded");
  // Even an oversized body gets 415 when the content type is wrong.
  EXPECT_EQ(outcome(std::nullopt, body), "415 " + k415);  // the content type is judged first

  // A failed read becomes a 400 with the reader's text after the buffer prefix.
  EXPECT_EQ(body_read_failed("connection reset"),
            (BodyRejection{400, "Failed to buffer the request body: connection reset"}));
}

TEST(RunRequestDecode, AbsentFieldsTakeTheirDefaults) {
  auto r = decode_run_request("application/json", kMinimal);
  ASSERT_TRUE(r.ok()) << r.error().message;
  RunRequest expected;
  expected.job_id = "j1";
  expected.ciphertext_b64 = "Y3Q=";
  expected.recipient_pub_b64 = "cmVj";
  expected.caller_box_pub_b64 = "Y2Fs";
  expected.caller_id = "c1";
  EXPECT_EQ(*r, expected);
  // An absent caps stays JSON null, not an empty object.
  EXPECT_TRUE(r->caps.is_null());
  EXPECT_FALSE(r->pinned_seed.has_value());

  // explicit nulls give none as well; the array form of ten elements gives the same record
  EXPECT_EQ(*decode_run_request("application/json", with_first(R"("pinned_seed":null,"node_pseudonym":null)")),
            expected);
  // The ten-element array decodes to the same record as kMinimal, so its null elements read as
  // absent fields.
  EXPECT_EQ(*decode_run_request("application/json", array_form()), expected);
}

TEST(RunRequestDecode, EveryFieldReadAndWrittenForThePolicy) {
  // Every field is given, in an order unlike the sorted output, with attempt_id at the i32 maximum
  // and pinned_seed at the i64 minimum.
  const std::string body =
      R"({"policy_hash":"ph","allowed_trust_domains":["public","org:acme"],"execution_scope":"es",)"
      R"("sensitivity_tier":"st","product_id":"p1","customer_id":"cu1","parent_output_hash":"aa",)"
      R"("pinned_seed":-9223372036854775808,"caller_id":"c1","caps":{"model":"m","owner_id":"o"},)"
      R"("caller_box_pub_b64":"Y2Fs","recipient_pub_b64":"cmVj","ciphertext_b64":"Y3Q=",)"
      R"("node_pseudonym":"np","attempt_id":2147483647,"job_id":"j1","caller_owner_id":"x"})";
  auto r = decode_run_request("application/json", body);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->attempt_id, 2147483647);
  EXPECT_EQ(r->pinned_seed, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->node_pseudonym, "np");
  EXPECT_EQ(r->parent_output_hash, "aa");
  EXPECT_EQ(r->allowed_trust_domains, (std::vector<std::string>{"public", "org:acme"}));

  // The expected text has its keys in alphabetical order, whatever order the body used, and has no
  // caller_owner_id.
  EXPECT_EQ(tf::json::to_text(run_request_to_value(*r)),
            R"({"allowed_trust_domains":["public","org:acme"],"attempt_id":2147483647,"caller_box_pub_b64":"Y2Fs",)"
            R"("caller_id":"c1","caps":{"model":"m","owner_id":"o"},"ciphertext_b64":"Y3Q=","customer_id":"cu1",)"
            R"("execution_scope":"es","job_id":"j1","node_pseudonym":"np","parent_output_hash":"aa",)"
            R"("pinned_seed":-9223372036854775808,"policy_hash":"ph","product_id":"p1","recipient_pub_b64":"cmVj",)"
            R"("sensitivity_tier":"st"})");

  // The minimal request writes every key too, absent ones as null, empty strings and an empty list.
  EXPECT_EQ(
      tf::json::to_text(run_request_to_value(*decode_run_request("application/json", kMinimal))),
      R"({"allowed_trust_domains":[],"attempt_id":0,"caller_box_pub_b64":"Y2Fs","caller_id":"c1","caps":null,)"
      R"("ciphertext_b64":"Y3Q=","customer_id":"","execution_scope":"","job_id":"j1","node_pseudonym":null,)"
      R"("parent_output_hash":null,"pinned_seed":null,"policy_hash":"","product_id":"","recipient_pub_b64":"cmVj",)"
      R"("sensitivity_tier":""})");
}

}  // namespace
}  // namespace nightweave_core::agent
