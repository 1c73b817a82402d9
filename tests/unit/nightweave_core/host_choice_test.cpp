// The advertised agent address and the default node name, with the system's answers scripted.

#include <gtest/gtest.h>

#include <map>

#include "nightweave_core/enrollment.hpp"

namespace {

using namespace nightweave_core::enrollment;

// Packs four octets into one Ipv4 value with the first octet in the top byte, so numeric order
// matches dotted order; ip(10, 0, 0, 5) gives 10·2^24 + 5 = 167772165.
constexpr Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Expected choices: the shared 100.64/10 space outranks private ranges, which outrank public ones,
// whatever order they arrive in. Ties within a class go to the numerically smaller address. Zero,
// loopback, link-local and multicast entries are skipped, and an empty or all-skipped list gives
// nullopt.
TEST(PickAgentHost, ClassThenSmallestThenFirst) {
  struct Case {
    const char* name;
    std::vector<Ipv4> candidates;
    std::optional<Ipv4> expected;
  };
  const std::vector<Case> cases = {
      {"shared space beats private, whichever came first",
       {ip(192, 168, 1, 20), ip(100, 100, 1, 1)},
       ip(100, 100, 1, 1)},
      {"same class: smaller number", {ip(192, 168, 1, 20), ip(10, 0, 0, 5)}, ip(10, 0, 0, 5)},
      {"172.16/12 is private", {ip(8, 8, 4, 4), ip(172, 31, 9, 9)}, ip(172, 31, 9, 9)},
      {"172.32 is public", {ip(172, 32, 0, 1), ip(8, 8, 4, 4)}, ip(8, 8, 4, 4)},
      {"100.128 is outside the shared space", {ip(100, 128, 0, 1), ip(192, 168, 0, 1)}, ip(192, 168, 0, 1)},
      {"public only", {ip(203, 0, 113, 7)}, ip(203, 0, 113, 7)},
      {"unusable skipped",
       {ip(0, 0, 0, 0), ip(127, 0, 0, 1), ip(169, 254, 3, 3), ip(224, 0, 0, 1), ip(239, 1, 1, 1), ip(9, 9, 9, 9)},
       ip(9, 9, 9, 9)},
      {"nothing usable", {ip(127, 1, 2, 3), ip(169, 254, 0, 1)}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Tags any failure with the row name so the failing case can be found in the table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_agent_host_ipv4(c.candidates), c.expected);
  }
  // Renders the packed value as dotted decimal, high octet first.
  EXPECT_EQ(ipv4_text(ip(10, 0, 0, 5)), "10.0.0.5");
}

// Scripted system answers for one lookup. env is the variable's value. routes maps a probed
// "host:port" to the local address used to reach it. asked records every destination in query
// order.
struct Probe {
  std::optional<std::string> env;
  std::map<std::string, Ipv4> routes;  // "host:port" -> local address
  std::vector<std::string> asked;
};

// The callbacks capture p by reference, so p must outlive the returned lookup, and asked fills as
// the lookup is used. A destination with no scripted route reads as unreachable.
HostLookup lookup_of(Probe& p) {
  HostLookup l;
  l.env = [&p](const char* name) -> std::optional<std::string> {
    // Only this one variable is scripted; any other name reads as unset.
    if (std::string(name) != "TARN_AGENT_HOST") return std::nullopt;
    return p.env;
  };
  l.route_from = [&p](const std::string& host, std::uint16_t port) -> std::optional<Ipv4> {
    const std::string key = host + ":" + std::to_string(port);
    p.asked.push_back(key);
    auto it = p.routes.find(key);
    if (it == p.routes.end()) return std::nullopt;
    return it->second;
  };
  return l;
}

TEST(ResolveAgentHost, EnvironmentProbesAndSchedulerRoute) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::map<std::string, Ipv4> routes;
    std::string scheduler;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"env address trimmed", "  10.1.2.3 \n", {{"8.8.8.8:9", ip(192, 168, 0, 2)}}, "http://s", "10.1.2.3"},
      {"env host name unchanged", "node.example", {}, "http://s", "node.example"},
      {"env blank ignored", "   ", {{"8.8.8.8:9", ip(192, 168, 0, 2)}}, "http://s", "192.168.0.2"},
      {"overlay beats LAN",
       std::nullopt,
       {{"8.8.8.8:9", ip(192, 168, 0, 2)}, {"100.64.0.1:9", ip(100, 70, 1, 2)}},
       "http://s",
       "100.70.1.2"},
      {"public probe", std::nullopt, {{"1.1.1.1:9", ip(203, 0, 113, 9)}}, "http://s", "203.0.113.9"},
      {"https with port and slash",
       std::nullopt,
       {{"sched.example:8443", ip(10, 9, 8, 7)}},
       "https://sched.example:8443/",
       "10.9.8.7"},
      {"https default port",
       std::nullopt,
       {{"sched.example:443", ip(10, 9, 8, 7)}},
       "https://sched.example/api",
       "10.9.8.7"},
      {"http default port", std::nullopt, {{"sched.example:80", ip(10, 9, 8, 7)}}, "http://sched.example", "10.9.8.7"},
      {"plus before the port", std::nullopt, {{"h:81", ip(10, 9, 8, 7)}}, "http://h:+81", "10.9.8.7"},
      {"no scheme", std::nullopt, {{"sched.example:80", ip(10, 9, 8, 7)}}, "sched.example", "127.0.0.1"},
      {"upper-case scheme", std::nullopt, {{"sched.example:80", ip(10, 9, 8, 7)}}, "HTTP://sched.example", "127.0.0.1"},
      {"empty port", std::nullopt, {{"h:80", ip(10, 9, 8, 7)}}, "http://h:", "127.0.0.1"},
      {"port not a number", std::nullopt, {{"h:80", ip(10, 9, 8, 7)}}, "http://h:x1", "127.0.0.1"},
      {"port too large", std::nullopt, {{"h:80", ip(10, 9, 8, 7)}}, "http://h:70000", "127.0.0.1"},
      {"empty authority", std::nullopt, {}, "http:///x", "127.0.0.1"},
      {"scheduler on this machine",
       std::nullopt,
       {{"127.0.0.1:9000", ip(127, 0, 0, 1)}},
       "http://127.0.0.1:9000",
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Probe per row keeps asked and routes from leaking between cases.
    Probe p{c.env, c.routes, {}};
    EXPECT_EQ(resolve_agent_host(c.scheduler, lookup_of(p)), c.expected);
  }
}

// No route answers here, so the result is ignored; only the query order matters. It runs through
// the three fixed probes on port 9, then the scheduler's host and port, with extra trailing
// slashes not changing the port taken.
TEST(ResolveAgentHost, ProbesInOrderThenTheScheduler) {
  Probe p;
  (void)resolve_agent_host("https://sched.example:8443//", lookup_of(p));
  EXPECT_EQ(p.asked, (std::vector<std::string>{"100.64.0.1:9", "8.8.8.8:9", "1.1.1.1:9", "sched.example:8443"}));
}

// Output is trimmed at both ends but inner spaces stay. Empty or blank output, output that is not
// UTF-8, or a command that could not run gives "loomer-node".
TEST(DefaultNodeName, HostnameOutputs) {
  struct Case {
    const char* name;
    std::optional<std::string> output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"line break dropped", "studio.local\n", "studio.local"},
      {"white space around", "  mac mini \t\n", "mac mini"},
      {"empty", "", "loomer-node"},
      {"blanks only", " \n ", "loomer-node"},
      {"not UTF-8", "bad\xff\n", "loomer-node"},
      {"could not run", std::nullopt, "loomer-node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda replaces running the command and returns the row's scripted output.
    EXPECT_EQ(default_node_name([&] { return c.output; }), c.expected);
  }
}

// Without an injected runner the real system is asked; only non-emptiness can be checked, and the
// fallback name satisfies that too.
TEST(DefaultNodeName, RealHostnameAnswers) { EXPECT_FALSE(default_node_name().empty()); }

}  // namespace
