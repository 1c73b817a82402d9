// The agent's overhead per job: a sealed job posted to "/v1/run" (decode, policy, opening, the
// sandboxed inference, the runtime facts, the signed receipt and the sealed answer) beside the
// floor of posting the same prompt straight to the stand-in runtime's "/api/generate", which
// answers at once. Both are measured one request at a time and with as many clients as the
// agent admits jobs at once; the report gives medians, throughput and the ratios to the floor.
// Then the same one at a time against a runtime that takes 200 ms per answer, where the agent's
// overhead is a share of a real inference's time. The stand-in runtime keeps connections alive
// as the real one does, and the report counts the connections it accepted per job: 1.00, for
// each job's exchanges go over a connection made for the job (its inference and fact queries
// share it); the agent has a scheduler to send job heartbeats to (none falls due within these
// short jobs).
// Then the agent's reads: the CPU its threads spend per byte of a request sent a byte at a time
// (each byte read by the agent before the next is sent) beside the same bytes sent whole, for a
// chunked body whose last chunk line is at its bound (4096 bytes) with a trailer section after it,
// and for a head at its limit (16 KiB): a ratio that stays the same for a line of any length when
// no byte is read twice. Over the socket each read costs the I/O thread its wake-up and system
// calls, which the ratio mostly counts; so the same is measured of the reads alone, stepped without
// the socket as a connection steps them (the transport's request_reads.hpp), beside the parser
// alone handed all the buffer holds at each byte, as the reads were before (which reads the last
// chunk's line again at every byte of the trailer section).
// Run: build/bench/bench/agent/agent_bench [jobs [slow jobs [framing rounds]]]

#include <sodium.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent_server/server.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "request_reads.hpp"
#include "tf/encoding.hpp"
#include "tf/http.hpp"
#include "tf/json.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace {

namespace as = nightweave_core::agent_server;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrompt = "summarise the weather report for the coast in three short lines";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Target {
  std::string url;
  std::string body;
};

Target direct_target(const std::string& runtime_url) {
  tf::json::Value body = tf::json::Value::object();
  body["model"] = "llama3.2";
  body["prompt"] = kPrompt;
  body["stream"] = false;
  body["options"] = {{"num_predict", 4096}};
  return {runtime_url + "/api/generate", tf::json::to_text(body)};
}

// A fresh sealed run request for each call: sealing is part of what a caller pays per job.
std::string run_body(const std::vector<std::uint8_t>& node_box_public, const std::vector<std::uint8_t>& caller_public,
                     int n) {
  tf::json::Value p = tf::json::Value::object();
  p["model"] = "llama3.2";
  p["prompt"] = kPrompt;
  const std::string plain = tf::json::to_text(p);
  std::vector<std::uint8_t> sealed(plain.size() + crypto_box_SEALBYTES);
  crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                  node_box_public.data());
  tf::json::Value r = tf::json::Value::object();
  r["job_id"] = "bench-" + std::to_string(n);
  r["ciphertext_b64"] = tf::base64_encode(sealed);
  r["recipient_pub_b64"] = tf::base64_encode(node_box_public);
  r["caller_box_pub_b64"] = tf::base64_encode(caller_public);
  r["caller_id"] = "bench";
  return tf::json::to_text(r);
}

bool post(const std::string& url, const std::string& body) {
  tf::http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"content-type", "application/json"}};
  r.body = body;
  r.timeout = std::chrono::seconds(60);
  auto res = tf::http::send(r);
  return res.ok() && res->status == 200;
}

// Median milliseconds per request, one at a time.
double sequential(int jobs, const std::function<bool(int)>& one) {
  std::vector<double> times;
  for (int i = 0; i < jobs; ++i) {
    const auto start = Clock::now();
    if (!one(i)) {
      std::fprintf(stderr, "request %d failed\n", i);
      std::exit(1);
    }
    times.push_back(ms_since(start));
  }
  return median(times);
}

// One floor call and one agent call in turn, `jobs` times, so that both see the same moments of
// the machine's load: the medians of each and of the agent's time over the floor's in each pair.
struct Paired {
  double floor_ms, agent_ms, overhead_ms;
};
Paired paired(int jobs, const std::function<bool(int)>& floor, const std::function<bool(int)>& agent) {
  std::vector<double> floor_times, agent_times, overheads;
  for (int i = 0; i < jobs; ++i) {
    const double f = sequential(1, floor);
    const double a = sequential(1, [&](int) { return agent(i); });
    floor_times.push_back(f);
    agent_times.push_back(a);
    overheads.push_back(a - f);
  }
  return {median(floor_times), median(agent_times), median(overheads)};
}

// Requests per second with `clients` clients each sending until `jobs` are done in all.
double concurrent(int jobs, std::size_t clients, const std::function<bool(int)>& one) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = next++; i < jobs; i = next++) {
        if (!one(i)) failed += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed.load() != 0) {
    std::fprintf(stderr, "%d requests failed\n", failed.load());
    std::exit(1);
  }
  return jobs / (ms_since(start) / 1000.0);
}

// The threads of this process now, by id.
std::vector<int> thread_ids() {
  std::vector<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(std::atoi(entry.path().filename().c_str()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Nanoseconds the threads have run on a CPU (the scheduler's own count, proc(5) schedstat).
std::uint64_t cpu_ns(const std::vector<int>& threads) {
  std::uint64_t sum = 0;
  for (const int id : threads) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "cannot connect to the agent\n");
    std::exit(1);
  }
  return fd;
}

// The agent's end of the connection `client`, found among this process's descriptors (the agent
// runs here): the socket whose peer is the client's own address.
int agent_end(int client) {
  sockaddr_in own{};
  socklen_t size = sizeof own;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &size);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in peer{};
      socklen_t peer_size = sizeof peer;
      if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
      if (peer_size == sizeof peer && peer.sin_family == AF_INET && peer.sin_port == own.sin_port &&
          peer.sin_addr.s_addr == own.sin_addr.s_addr) {
        return fd;
      }
    }
    std::this_thread::yield();
  }
  std::fprintf(stderr, "the agent's end of a connection was not found\n");
  std::exit(1);
}

std::string read_answer(int fd) {
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return answer;
    answer.append(buf, static_cast<std::size_t>(n));
  }
}

// The agent's CPU for one request sent whole or a byte at a time, each byte read by the agent
// before the next is sent; the request asks for its connection's close, and its answer must begin
// with `status`.
std::uint64_t request_cpu_ns(std::uint16_t port, const std::vector<int>& agent_threads, const std::string& stream,
                             bool byte_at_a_time, const char* status) {
  const std::uint64_t before = cpu_ns(agent_threads);
  const int fd = connect_to(port);
  if (!byte_at_a_time) {
    if (::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(stream.size())) std::exit(1);
  } else {
    const int agent = agent_end(fd);
    for (std::size_t i = 0; i < stream.size(); ++i) {
      if (::send(fd, &stream[i], 1, MSG_NOSIGNAL) != 1) std::exit(1);
      // The agent answers once the last byte is read, and may close its end at once.
      if (i + 1 == stream.size()) break;
      for (int queued = 1; queued > 0;) {
        if (::ioctl(agent, SIOCINQ, &queued) != 0) queued = 0;
      }
    }
  }
  const std::string answer = read_answer(fd);
  ::close(fd);
  const std::uint64_t spent = cpu_ns(agent_threads) - before;
  if (answer.rfind(status, 0) != 0) {
    std::fprintf(stderr, "unexpected answer: %s\n", answer.substr(0, 120).c_str());
    std::exit(1);
  }
  return spent;
}

// The median CPU per byte of `rounds` requests, whole and a byte at a time, taking turns.
struct PerByte {
  double whole_ns, bytewise_ns;
};
PerByte per_byte(std::uint16_t port, const std::vector<int>& agent_threads, const std::string& stream,
                 const char* status, int rounds) {
  std::vector<double> whole, bytewise;
  for (int i = 0; i < rounds; ++i) {
    whole.push_back(static_cast<double>(request_cpu_ns(port, agent_threads, stream, false, status)) /
                    static_cast<double>(stream.size()));
    bytewise.push_back(static_cast<double>(request_cpu_ns(port, agent_threads, stream, true, status)) /
                       static_cast<double>(stream.size()));
  }
  return {median(whole), median(bytewise)};
}

// The reads alone, without the socket, as a connection steps them (request_reads.hpp): the head,
// then the body when there is one. `piece` bytes are handed over at a time; the verdict must be a
// whole request.
void read_request(const std::string& stream, std::size_t piece) {
  namespace transport = nightweave_core::agent_server::transport;
  transport::RequestReads reads(transport::read_bounds(as::TransportLimits{}));
  transport::RequestParser parser;
  reads.start_head(parser);
  bool body = false;
  std::string buffer;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    buffer.append(stream, at, piece);
    for (;;) {
      const auto step = reads.step(parser, buffer);
      buffer.erase(0, step.used);
      if (step.ec == boost::beast::http::error::need_more) break;
      if (step.ec) {
        std::fprintf(stderr, "the reads refused a request: %s\n", step.ec.message().c_str());
        std::exit(1);
      }
      if (body || parser.is_done()) return;
      reads.start_body(parser);
      body = true;
    }
  }
  std::fprintf(stderr, "the reads wanted more of a whole request\n");
  std::exit(1);
}

// The floor: Boost.Beast's parser alone, handed all the buffer holds after each piece, as the
// agent's reads did before they judged the bytes themselves.
void parse_alone(const std::string& stream, std::size_t piece) {
  nightweave_core::agent_server::transport::RequestParser parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.body_limit(as::TransportLimits{}.max_body_bytes);
  parser.eager(true);
  std::string buffer;
  for (std::size_t at = 0; at < stream.size() && !parser.is_done(); at += piece) {
    buffer.append(stream, at, piece);
    boost::beast::error_code ec;
    buffer.erase(0, parser.put(boost::asio::buffer(buffer), ec));
    if (ec && ec != boost::beast::http::error::need_more) {
      std::fprintf(stderr, "the parser refused a request: %s\n", ec.message().c_str());
      std::exit(1);
    }
  }
  if (!parser.is_done()) std::exit(1);
}

double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The reads' CPU per byte, whole and a byte at a time: the medians of `rounds` rounds, each
// reading the stream often enough to take some milliseconds.
PerByte reads_per_byte(const std::string& stream, int rounds, void (*read)(const std::string&, std::size_t)) {
  std::vector<double> whole, bytewise;
  const int repeats = std::max<int>(1, static_cast<int>(2'000'000 / stream.size()));
  for (int i = 0; i < rounds; ++i) {
    double start = thread_cpu_ns();
    for (int r = 0; r < repeats; ++r) read(stream, stream.size());
    whole.push_back((thread_cpu_ns() - start) / static_cast<double>(repeats) / static_cast<double>(stream.size()));
    start = thread_cpu_ns();
    for (int r = 0; r < repeats / 10 + 1; ++r) read(stream, 1);
    bytewise.push_back((thread_cpu_ns() - start) / static_cast<double>(repeats / 10 + 1) /
                       static_cast<double>(stream.size()));
  }
  return {median(whole), median(bytewise)};
}

// `count` field lines of 100 bytes each.
std::string field_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Line-%04d: ", i);
    lines += name + std::string(85, 'a') + "\r\n";
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int slow_jobs = argc > 2 ? std::atoi(argv[2]) : 25;
  const int framing_rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (sodium_init() < 0) return 1;
  tf_fakes::FakeModelRuntime runtime;
  runtime.set_keep_alive(true);
  tf_fakes::FakeScheduler scheduler;
  runtime.set_tags({"llama3.2:latest"});
  runtime.set_generate(200, R"({"model":"llama3.2","response":"sunny, mild, light wind","done":true})");

  auto keys = nightweave_core::crypto::NodeKeys::generate();
  auto signing = keys.signing_key();
  nightweave_core::agent::AgentConfig config{.node_id = "bench-node",
                                             .box_secret = nightweave_core::crypto::SecretBytes(keys.box_private),
                                             .ollama_url = runtime.base_url(),
                                             .trust_class = "self_device",
                                             .owner_id = "bench-node",
                                             .customer_id = "",
                                             .trust_domain = "SELF_DEVICE:bench-node",
                                             .scheduler_url = scheduler.base_url(),
                                             .backend_ok = as::default_backend_ok(),
                                             .kill_notify = as::default_kill_notify(),
                                             .signing_key = std::move(*signing),
                                             .heartbeat_interval_secs = 1.0};
  const as::TransportLimits limits;
  const std::vector<int> threads_before = thread_ids();
  auto started =
      as::start_agent_server(std::move(config), std::make_shared<nightweave_core::agent::NodeRuntime>(), {}, 0, limits);
  if (!started) return 1;
  // The agent's threads: its I/O thread and its job threads, started with it.
  std::vector<int> agent_threads;
  std::ranges::set_difference(thread_ids(), threads_before, std::back_inserter(agent_threads));
  const std::string run_url = "http://127.0.0.1:" + std::to_string(started->port) + "/v1/run";

  std::vector<std::uint8_t> caller_pk(crypto_box_PUBLICKEYBYTES), caller_sk(crypto_box_SECRETKEYBYTES);
  crypto_box_keypair(caller_pk.data(), caller_sk.data());
  const Target direct = direct_target(runtime.base_url());
  auto direct_one = [&](int) { return post(direct.url, direct.body); };
  auto agent_one = [&](int n) { return post(run_url, run_body(keys.box_public, caller_pk, n)); };

  // Warm both paths; then floor and agent take turns call by call, so drift hits both alike.
  sequential(10, direct_one);
  sequential(10, agent_one);
  const std::size_t accepted_before = runtime.accepted(), requests_before = runtime.requests().size();
  (void)sequential(jobs, agent_one);
  const double connections_per_job = static_cast<double>(runtime.accepted() - accepted_before) / jobs;
  const double requests_per_job = static_cast<double>(runtime.requests().size() - requests_before) / jobs;
  const Paired fast = paired(jobs, direct_one, agent_one);
  const std::size_t clients = limits.max_jobs_in_flight;
  const double floor_rps = concurrent(jobs, clients, direct_one);
  const double agent_rps = concurrent(jobs, clients, agent_one);

  runtime.set_generate_delay(std::chrono::milliseconds(200));
  const Paired slow = paired(slow_jobs, direct_one, agent_one);

  std::printf(
      "one at a time, in turn with the floor (median of %d): direct generate %.3f ms, job through /v1/run "
      "%.3f ms, overhead %+.3f ms (median of the pairs), ratio %.2f\n",
      jobs, fast.floor_ms, fast.agent_ms, fast.overhead_ms, fast.agent_ms / fast.floor_ms);
  std::printf("runtime connections per job: %.2f for %.2f requests (the generate request and the fact queries)\n",
              connections_per_job, requests_per_job);
  std::printf("%zu clients (the in-flight limit): direct generate %.1f/s, jobs %.1f/s, ratio %.2f\n", clients,
              floor_rps, agent_rps, agent_rps / floor_rps);
  std::printf(
      "200 ms runtime, in turn with the floor (median of %d): direct generate %.3f ms, job through /v1/run "
      "%.3f ms, overhead %+.3f ms (median of the pairs), ratio %.4f\n",
      slow_jobs, slow.floor_ms, slow.agent_ms, slow.overhead_ms, (slow.floor_ms + slow.overhead_ms) / slow.floor_ms);

  // The agent's reads, a byte at a time beside whole.
  const std::string chunked_head =
      "POST /v1/run HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  const std::string trailer = field_lines(10) + "\r\n";
  const std::string line_at_bound = "0;a=" + std::string(4096 - 6, 'x') + "\r\n";
  const std::string at_bound = chunked_head + "2\r\n{}\r\n" + line_at_bound + trailer;
  const std::string short_line = chunked_head + "2\r\n{}\r\n0\r\n" + trailer;
  std::string head = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  head += field_lines(static_cast<int>((limits.max_head_bytes - head.size() - 100) / 100));
  head += "X-Fill: " + std::string(limits.max_head_bytes - head.size() - 2 - 10, 'a') + "\r\n\r\n";
  if (head.size() != limits.max_head_bytes) return 1;
  const auto report = [&](const char* what, const std::string& stream, const char* status) {
    const PerByte cost = per_byte(started->port, agent_threads, stream, status, framing_rounds);
    std::printf(
        "%s, %zu bytes: the agent's CPU per byte %.1f ns whole, %.1f ns a byte at a time (%.2f us a read), "
        "ratio %.1f (median of %d)\n",
        what, stream.size(), cost.whole_ns, cost.bytewise_ns, cost.bytewise_ns / 1000.0,
        cost.bytewise_ns / cost.whole_ns, framing_rounds);
  };
  const auto report_reads = [&](const char* what, const std::string& stream) {
    const PerByte cost = reads_per_byte(stream, framing_rounds, read_request);
    const PerByte floor = reads_per_byte(stream, framing_rounds, parse_alone);
    std::printf(
        "%s, %zu bytes, without the socket: the reads' CPU per byte %.1f ns whole, %.1f ns a byte at a time, ratio "
        "%.1f; the parser alone handed the buffer at each byte %.1f ns whole, %.1f ns a byte at a time, ratio %.1f "
        "(medians of %d)\n",
        what, stream.size(), cost.whole_ns, cost.bytewise_ns, cost.bytewise_ns / cost.whole_ns, floor.whole_ns,
        floor.bytewise_ns, floor.bytewise_ns / floor.whole_ns, framing_rounds);
  };
  const char* const at_bound_text = "a chunk line at its bound (4096 bytes) and a 1002-byte trailer section";
  const char* const short_line_text = "the same trailer section after a 3-byte last chunk line";
  const char* const head_text = "a head at its limit (16 KiB)";
  report(at_bound_text, at_bound, "HTTP/1.1 422 ");
  report(short_line_text, short_line, "HTTP/1.1 422 ");
  report(head_text, head, "HTTP/1.1 200 ");
  report_reads(at_bound_text, at_bound);
  report_reads(short_line_text, short_line);
  report_reads(head_text, head);

  started->serve_task->stop();
  return 0;
}
