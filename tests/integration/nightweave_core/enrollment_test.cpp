// Enrollment with the scheduler against the stand-in, and the advertised address on a private
// network namespace with real routes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "mesh_fakes.hpp"
#include "nightweave_core/enrollment.hpp"
#include "tf/encoding.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

using namespace nightweave_core::enrollment;
using nightweave_core::crypto::NodeKeys;
using tf_fakes::FakeScheduler;
using tf_fakes::HttpReply;

// These fields become the capabilities object of the request body, in the order os, cpu_cores,
// ram_gb, gpus, followed by models.
HardwareProfile sample_profile() {
  HardwareProfile p;
  p.os = "macos";
  p.cpu_cores = 8;
  p.ram_gb = 16;
  p.gpus = {{"Apple M1", 16}};
  return p;
}

// No TARN_AGENT_HOST and no route anywhere: the address is "127.0.0.1".
HostLookup quiet_lookup() {
  HostLookup l;
  l.env = [](const char*) { return std::nullopt; };
  l.route_from = [](const std::string&, std::uint16_t) { return std::nullopt; };
  return l;
}

// The base URL's trailing slash still yields a single slash before v1. The body carries
// ollama_port 11434 although no such argument is passed.
TEST(Enrollment, BodyInDeclarationOrderAndAnswerRead) {
  FakeScheduler scheduler;
  const NodeKeys keys = NodeKeys::generate();
  auto r = enroll_node(scheduler.base_url() + "/", "enroll-token-1", "studio", keys, sample_profile(),
                       {"llama3:8b", "qwen:7b"}, 9100, quiet_lookup());
  // On failure the message also shows why the scheduler refused, which separates a bad body from a
  // transport error.
  ASSERT_TRUE(r) << r.error() << " / " << scheduler.enrollment().last_refusal();
  EXPECT_EQ(r->node_id, "node-1");
  EXPECT_TRUE(r->accepted);
  auto requests = scheduler.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/nodes/enroll");
  EXPECT_EQ(requests[0].body,
            "{\"token\":\"enroll-token-1\",\"node_name\":\"studio\",\"box_pub\":\"" +
                tf::base64_encode(keys.box_public) + "\",\"sign_pub\":\"" + tf::base64_encode(keys.sign_public) +
                "\",\"capabilities\":{\"os\":\"macos\",\"cpu_cores\":8,\"ram_gb\":16,\"gpus\":[{\"name\":\"Apple "
                "M1\",\"vram_gb\":16}],\"models\":[\"llama3:8b\",\"qwen:7b\"]},\"host\":\"127.0.0.1\","
                "\"agent_port\":9100,\"ollama_port\":11434}");
}

// bench_score is appended after models only when the profile sets it; with no models given, the
// array is empty.
TEST(Enrollment, BenchScoreOnlyWhenPresent) {
  auto profile = sample_profile();
  profile.bench_score = 1.5;
  EnrollRequest req;
  req.capabilities = capabilities_from_profile(profile, {});
  EXPECT_THAT(enroll_request_body(req), testing::HasSubstr("\"models\":[],\"bench_score\":1.5}"));
}

// A 403 whose body says accepted is still a rejection, and a 200 with accepted false gives the
// same text; other statuses give their status line.
TEST(Enrollment, EveryFailureHasItsText) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"403 with a body", HttpReply::json(403, "{\"node_id\":\"x\",\"accepted\":true}"),
       "enrollment rejected by the scheduler"},
      {"not accepted", HttpReply::json(200, "{\"node_id\":\"x\",\"accepted\":false}"),
       "enrollment rejected by the scheduler"},
      {"500", HttpReply::json(500, "{}"), "status 500 Internal Server Error"},
      {"401", HttpReply::json(401, "{}"), "status 401 Unauthorized"},
      {"missing node_id", HttpReply::json(200, "{\"accepted\":true}"), "error decoding response body"},
      {"member twice", HttpReply::json(200, "{\"node_id\":\"a\",\"accepted\":true,\"accepted\":true}"),
       "error decoding response body"},
      {"not json", HttpReply::json(200, "ok"), "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scheduler per case keeps each scripted reply from reaching the next case.
    FakeScheduler scheduler;
    scheduler.enrollment().script(c.reply);
    auto r =
        enroll_node(scheduler.base_url(), "t", "n", NodeKeys::generate(), sample_profile(), {}, 9100, quiet_lookup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The answer may be a two-element array read by position, or an object with its members in any
// order and unknown ones ignored; an array of one element is refused.
TEST(Enrollment, ArrayAnswerAndExtraMembersAreRead) {
  EXPECT_EQ(read_enroll_response(" [\"n-7\", true] ").value(), (EnrollResponse{"n-7", true}));
  EXPECT_EQ(read_enroll_response("{\"accepted\":true,\"x\":1,\"node_id\":\"n\"}").value(), (EnrollResponse{"n", true}));
  EXPECT_FALSE(read_enroll_response("[\"n\"]"));
}

// Port 1 on loopback has no listener, so the request fails before any reply.
TEST(Enrollment, UnreachableSchedulerGivesTheClientText) {
  auto r =
      enroll_node("http://127.0.0.1:1", "t", "n", NodeKeys::generate(), sample_profile(), {}, 9100, quiet_lookup());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::StartsWith("error sending request for url"));
}

// Real routes: this test runs in a private network namespace where it may add interfaces.
TEST(AgentHost, RealRoutesPreferTheSharedAddressSpace) {
  if (std::system("ip link add tfveth0 type veth peer name tfveth1 && ip link set tfveth1 up && "
                  "ip link set tfveth0 up && ip addr add 192.168.3.4/24 dev tfveth0 && "
                  "ip addr add 100.64.7.9/10 dev tfveth0") != 0) {
    GTEST_SKIP() << "cannot add an interface here";
  }
  HostLookup real = system_host_lookup();
  // Clearing env keeps TARN_AGENT_HOST from overriding the route-based answer.
  real.env = [](const char*) { return std::nullopt; };
  EXPECT_EQ(local_ipv4_towards("100.64.0.1", 9), 0x64400709u);
  EXPECT_FALSE(local_ipv4_towards("8.8.8.8", 9));  // no default route
  // The scheduler is on loopback, yet the answer is the shared-space address rather than loopback
  // or 192.168.3.4.
  EXPECT_EQ(resolve_agent_host("http://127.0.0.1:9000", real), "100.64.7.9");
  // Deleting one end of a veth pair removes both ends, and both added addresses go with them.
  ASSERT_EQ(std::system("ip link del tfveth0"), 0);
  // Only loopback left: the scheduler's own route is loopback, so the fallback.
  EXPECT_EQ(resolve_agent_host("http://127.0.0.1:9000", real), "127.0.0.1");
  // A host name with a trailing slash gives the same fallback.
  EXPECT_EQ(resolve_agent_host("http://localhost:9000/", real), "127.0.0.1");
}

}  // namespace
