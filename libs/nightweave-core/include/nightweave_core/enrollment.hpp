#pragma once
// Enrollment with the scheduler: the node tells the scheduler under which name, keys, address and
// ports its agent server can be reached and what the machine can run; the scheduler answers
// whether it accepts the node and under which node id.
//
// Also here: the address the node advertises (resolve_agent_host) and its default name. Both, and
// enroll_node itself, block (route look-ups, name resolution, a child process, an HTTP request of
// up to 30 seconds): callers run them on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/hardware_profile.hpp"
#include "tf/record.hpp"
#include "tf/result.hpp"

namespace nightweave_core::enrollment {

using assessment::GpuInfo;
using assessment::HardwareProfile;

struct NodeCapabilities {
  std::string os;
  std::uint32_t cpu_cores = 0;
  std::uint32_t ram_gb = 0;
  std::vector<GpuInfo> gpus;
  std::vector<std::string> models;
  std::optional<double> bench_score;  // written only when present

  bool operator==(const NodeCapabilities&) const = default;
};

struct EnrollRequest {
  std::string token;
  std::string node_name;
  std::string box_pub;
  std::string sign_pub;
  NodeCapabilities capabilities;
  std::string host;
  std::uint16_t agent_port = 0;
  std::uint16_t ollama_port = 11434;

  bool operator==(const EnrollRequest&) const = default;
};

struct EnrollResponse {
  std::string node_id;
  bool accepted = false;

  bool operator==(const EnrollResponse&) const = default;
};

inline constexpr std::string_view kEnrollmentRejected = "enrollment rejected by the scheduler";
inline constexpr std::string_view kFallbackNodeName = "loomer-node";
inline constexpr std::uint16_t kAdvertisedRuntimePort = 11434;

NodeCapabilities capabilities_from_profile(const HardwareProfile& profile, const std::vector<std::string>& models);

// ---- the advertised address ----------------------------------------------------------------

// An IPv4 address as a 32-bit number, first octet most significant.
using Ipv4 = std::uint32_t;

// Dotted decimal: four decimal numbers without leading zeros.
std::string ipv4_text(Ipv4 address);

// Not 0.0.0.0, not loopback (127/8), not link-local (169.254/16), not multicast (224/4).
bool usable_agent_address(Ipv4 address);

// The preferred usable candidate: the shared address space 100.64/10 first, then the private
// ranges (10/8, 172.16/12, 192.168/16), then anything else usable; within a class the smallest
// number, the first among equals. None when no candidate is usable.
std::optional<Ipv4> pick_agent_host_ipv4(std::span<const Ipv4> candidates);

// The local IPv4 address the system would send from towards host:port, found by connecting an
// unbound UDP socket (no packet is sent). A host that is not a literal address is resolved by
// name. None on any failure or for an IPv6 local address.
std::optional<Ipv4> local_ipv4_towards(const std::string& host, std::uint16_t port);

// What resolve_agent_host asks of the system, injected so tests control it.
struct HostLookup {
  // The environment variable's value, or none when unset.
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<std::optional<Ipv4>(const std::string& host, std::uint16_t port)> route_from;
};
HostLookup system_host_lookup();

// The host the agent is advertised under: TARN_AGENT_HOST trimmed when not blank; else the best
// usable address of the routes towards 100.64.0.1, 8.8.8.8 and 1.1.1.1 (port 9); else the route
// towards the scheduler's own host and port when that is not loopback; else "127.0.0.1".
std::string resolve_agent_host(std::string_view scheduler_url, const HostLookup& lookup = system_host_lookup());

// ---- the node name -------------------------------------------------------------------------

// Runs "hostname" and gives its standard output, or none when it could not be run.
using HostnameRunner = std::function<std::optional<std::string>()>;
HostnameRunner system_hostname_runner();

// The output of "hostname" trimmed; "loomer-node" when it could not be run, is not UTF-8 or is
// blank. Its exit status is not looked at.
std::string default_node_name(const HostnameRunner& run = system_hostname_runner());

// ---- the request ---------------------------------------------------------------------------

// The compact request body, members in declaration order.
std::string enroll_request_body(const EnrollRequest& request);

// Reads an answer body: "node_id" and "accepted" both required, each once, in any order, other
// members skipped; or the array [node_id, accepted].
tf::Result<EnrollResponse, tf::json::ReadError> read_enroll_response(std::string_view body);

// POSTs the enrollment to "{scheduler_url}/v1/nodes/enroll" (trailing "/" removed) with a
// 30-second limit. An accepted answer, or the error text: the HTTP client's for transport and
// body failures, "enrollment rejected by the scheduler" for 403 or accepted false, "status {code}
// {reason}" for another status outside 2xx. Blocking.
tf::Result<EnrollResponse, std::string> enroll_node(std::string_view scheduler_url, std::string_view token,
                                                    std::string_view node_name, const crypto::NodeKeys& keys,
                                                    const HardwareProfile& profile,
                                                    const std::vector<std::string>& models, std::uint16_t agent_port,
                                                    const HostLookup& lookup = system_host_lookup());

}  // namespace nightweave_core::enrollment

template <>
struct tf::json::RecordTraits<nightweave_core::enrollment::NodeCapabilities> {
  using C = nightweave_core::enrollment::NodeCapabilities;
  static constexpr std::string_view name = "NodeCapabilities";
  static constexpr auto fields =
      std::make_tuple(required("os", &C::os), required("cpu_cores", &C::cpu_cores), required("ram_gb", &C::ram_gb),
                      required("gpus", &C::gpus), required("models", &C::models),
                      optional("bench_score", &C::bench_score, Absent::omit));
};

template <>
struct tf::json::RecordTraits<nightweave_core::enrollment::EnrollRequest> {
  using R = nightweave_core::enrollment::EnrollRequest;
  static constexpr std::string_view name = "EnrollRequest";
  static constexpr auto fields = std::make_tuple(
      required("token", &R::token), required("node_name", &R::node_name), required("box_pub", &R::box_pub),
      required("sign_pub", &R::sign_pub), required("capabilities", &R::capabilities), required("host", &R::host),
      required("agent_port", &R::agent_port), required("ollama_port", &R::ollama_port));
};

template <>
struct tf::json::RecordTraits<nightweave_core::enrollment::EnrollResponse> {
  using R = nightweave_core::enrollment::EnrollResponse;
  static constexpr std::string_view name = "EnrollResponse";
  static constexpr auto fields = std::make_tuple(required("node_id", &R::node_id), required("accepted", &R::accepted));
};
