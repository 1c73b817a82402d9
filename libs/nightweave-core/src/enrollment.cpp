/*
 * Enrolls this machine as a node with a scheduler. It builds a request holding the node's public
 * keys, hardware capabilities, model list and the address other hosts should use to reach the
 * agent, posts it as JSON, and turns the answer into an accepted response or an error string. The
 * address comes from an environment override first. Failing that, it uses the source addresses the
 * kernel picks for routes to fixed probe targets, then the route to the scheduler itself, and
 * finally loopback. Environment access, route lookup and the hostname command are passed in as
 * function objects, and the system_* builders supply the real ones.
 */
#include "nightweave_core/enrollment.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/model_manager/host_probe.hpp"
#include "tf/encoding.hpp"
#include "tf/http.hpp"
#include "tf/record.hpp"
#include "tf/text.hpp"
#include "tf/unique_fd.hpp"
#include "tf/url.hpp"

namespace nightweave_core::enrollment {

namespace {

// These are the caps for the enrollment POST's total time, the hostname command's run time and the
// size of the answer body.
constexpr std::chrono::seconds kEnrollTimeout{30};
constexpr std::chrono::seconds kHostnameLimit{5};
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

bool in_block(Ipv4 a, Ipv4 base, int prefix) {
  // A prefix of 0 is special-cased because shifting a 32-bit value by 32 is undefined. For prefix
  // 12 the mask keeps the top 12 bits, so two addresses match when those bits agree.
  const Ipv4 mask = prefix == 0 ? 0 : ~Ipv4{0} << (32 - prefix);
  return (a & mask) == (base & mask);
}

// Packs four octets with the most significant first, in host byte order, matching what
// local_ipv4_towards returns.
constexpr Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Ranks addresses for pick_agent_host_ipv4, with lower ranks preferred: the shared address space
// block is 0, the three private blocks are 1, and anything else is 2.
int address_class(Ipv4 a) {
  if (in_block(a, ip(100, 64, 0, 0), 10)) return 0;
  if (in_block(a, ip(10, 0, 0, 0), 8) || in_block(a, ip(172, 16, 0, 0), 12) || in_block(a, ip(192, 168, 0, 0), 16)) {
    return 1;
  }
  return 2;
}

bool is_loopback(Ipv4 a) { return in_block(a, ip(127, 0, 0, 0), 8); }

// The scheduler URL's host and port for the route probe, or none when the URL has no usable form:
// its scheme is "http" or "https" as written, and a port after the separating ':' is a number (a
// '+' before it allowed); no port means the scheme's.
std::optional<std::pair<std::string, std::uint16_t>> scheduler_endpoint(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::uint16_t default_port = 0;
  if (url.starts_with("https://")) {
    default_port = 443;
  } else if (url.starts_with("http://")) {
    default_port = 80;
  } else {
    return std::nullopt;
  }
  const auto authority = tf::split_authority(tf::authority_text(url));
  if (!authority || authority->host.empty()) return std::nullopt;
  if (!authority->port) return std::pair{std::string(authority->host), default_port};
  std::string_view port_text = *authority->port;
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  std::uint16_t port = 0;
  // An empty port, as in a URL whose authority ends with ':', is refused rather than given the
  // default.
  if (port_text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing into a 16-bit type rejects values above 65535, and any trailing text fails the end
  // check. So "8443" gives 8443, while "70000" and "80x" give none.
  if (ec != std::errc{} || end != port_text.data() + port_text.size()) return std::nullopt;
  return std::pair{std::string(authority->host), port};
}

}  // namespace

NodeCapabilities capabilities_from_profile(const HardwareProfile& profile, const std::vector<std::string>& models) {
  NodeCapabilities c;
  c.os = profile.os;
  c.cpu_cores = profile.cpu_cores;
  c.ram_gb = profile.ram_gb;
  c.gpus = profile.gpus;
  c.models = models;
  c.bench_score = profile.bench_score;
  return c;
}

std::string ipv4_text(Ipv4 a) {
  // Prints the most significant octet first, in the same order ip() packs them.
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

bool usable_agent_address(Ipv4 a) {
  // Rejects zero and the loopback, link-local and multicast blocks as addresses to advertise.
  return a != 0 && !is_loopback(a) && !in_block(a, ip(169, 254, 0, 0), 16) && !in_block(a, ip(224, 0, 0, 0), 4);
}

std::optional<Ipv4> pick_agent_host_ipv4(std::span<const Ipv4> candidates) {
  std::optional<Ipv4> best;
  for (Ipv4 a : candidates) {
    if (!usable_agent_address(a)) continue;
    // The lower class wins, and within a class the numerically smallest address wins, so the
    // choice does not depend on candidate order. An empty or fully unusable list gives none.
    if (!best || address_class(a) < address_class(*best) || (address_class(a) == address_class(*best) && a < *best)) {
      best = a;
    }
  }
  return best;
}

std::optional<Ipv4> local_ipv4_towards(const std::string& host, std::uint16_t port) {
  // SOCK_CLOEXEC keeps the socket from being inherited by processes spawned later.
  tf::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  // Binding to the wildcard address with port 0 lets the kernel fill in the source address when
  // the socket is connected.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  // owner frees the result list on every later return. Only the first result is tried.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  // Connecting a UDP socket sends no packet; it only makes the kernel choose a route and a source
  // address, which getsockname then reports.
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) return std::nullopt;

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  if (local.ss_family != AF_INET) return std::nullopt;
  // The address is converted to host byte order so it compares directly with values built by ip().
  return ntohl(reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr);
}

HostLookup system_host_lookup() {
  HostLookup l;
  l.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  l.route_from = [](const std::string& host, std::uint16_t port) { return local_ipv4_towards(host, port); };
  return l;
}

std::string resolve_agent_host(std::string_view scheduler_url, const HostLookup& lookup) {
  // A set, valid UTF-8, non-blank override is used as given after trimming; it is not checked to
  // be an address.
  if (auto set = lookup.env("TARN_AGENT_HOST"); set && tf::is_valid_utf8(*set)) {
    const std::string_view trimmed = tf::trim_white_space(*set);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::vector<Ipv4> kept;
  for (const char* target : {"100.64.0.1", "8.8.8.8", "1.1.1.1"}) {
    // With the system lookup these targets are only routed to, never contacted, so each result is
    // the local address the route towards that target would use. Unusable results are dropped
    // before ranking.
    if (auto a = lookup.route_from(target, 9); a && usable_agent_address(*a)) kept.push_back(*a);
  }
  if (auto best = pick_agent_host_ipv4(kept)) return ipv4_text(*best);
  if (auto endpoint = scheduler_endpoint(scheduler_url)) {
    // This fallback excludes only loopback, so it can return an address that usable_agent_address
    // would reject, such as a link-local one.
    if (auto a = lookup.route_from(endpoint->first, endpoint->second); a && !is_loopback(*a)) return ipv4_text(*a);
  }
  return "127.0.0.1";
}

HostnameRunner system_hostname_runner() {
  return []() -> std::optional<std::string> {
    // The output is returned whether or not the command reported success; only a missing result
    // gives none.
    auto out = model_manager::probe::run_tool_bounded({"hostname"}, kHostnameLimit);
    if (!out) return std::nullopt;
    return std::move(out->out);
  };
}

std::string default_node_name(const HostnameRunner& run) {
  auto output = run();
  // Missing, non-UTF-8 or blank output falls back to kFallbackNodeName. Otherwise surrounding
  // white space, such as a trailing newline, is trimmed.
  if (!output || !tf::is_valid_utf8(*output)) return std::string(kFallbackNodeName);
  const std::string_view trimmed = tf::trim_white_space(*output);
  if (trimmed.empty()) return std::string(kFallbackNodeName);
  return std::string(trimmed);
}

std::string enroll_request_body(const EnrollRequest& request) { return tf::json::to_json_text(request); }

tf::Result<EnrollResponse, tf::json::ReadError> read_enroll_response(std::string_view body) {
  return tf::json::read_record_from_text<EnrollResponse>(body);
}

tf::Result<EnrollResponse, std::string> enroll_node(std::string_view scheduler_url, std::string_view token,
                                                    std::string_view node_name, const crypto::NodeKeys& keys,
                                                    const HardwareProfile& profile,
                                                    const std::vector<std::string>& models, std::uint16_t agent_port,
                                                    const HostLookup& lookup) {
  EnrollRequest body;
  body.token = std::string(token);
  body.node_name = std::string(node_name);
  body.box_pub = crypto::b64_encode(keys.box_public);
  body.sign_pub = crypto::b64_encode(keys.sign_public);
  body.capabilities = capabilities_from_profile(profile, models);
  // The advertised host is resolved at the time of each enrollment, using the scheduler URL and
  // the lookup passed in.
  body.host = resolve_agent_host(scheduler_url, lookup);
  body.agent_port = agent_port;
  // The advertised runtime port is always this constant, whatever agent_port is.
  body.ollama_port = kAdvertisedRuntimePort;

  tf::http::Request request;
  request.method = "POST";
  request.url = model_manager::download::runtime_url(scheduler_url, "/v1/nodes/enroll");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = enroll_request_body(body);
  request.timeout = kEnrollTimeout;
  request.max_body_bytes = kMaxAnswerBytes;

  auto sent = tf::http::send(request);
  if (!sent) return tf::err(std::move(sent).error().message);
  const tf::http::Response& response = sent.value();
  // A 403 is checked before the general success test, so a refusal reports the same rejection text
  // as an answer whose accepted field is false.
  if (response.status == 403) return tf::err(std::string(kEnrollmentRejected));
  if (!response.is_success()) return tf::err("status " + tf::http::status_text(response.status));
  // A body cut off at the size cap is reported as a decode error instead of being parsed in part.
  if (response.body_truncated) return tf::err(tf::http::decode_error().message);
  auto answer = read_enroll_response(response.body);
  if (!answer) return tf::err(tf::http::decode_error().message);
  if (!answer->accepted) return tf::err(std::string(kEnrollmentRejected));
  return std::move(answer).value();
}

}  // namespace nightweave_core::enrollment
