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

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent_server/server.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int slow_jobs = argc > 2 ? std::atoi(argv[2]) : 25;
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
  auto started =
      as::start_agent_server(std::move(config), std::make_shared<nightweave_core::agent::NodeRuntime>(), {}, 0, limits);
  if (!started) return 1;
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
  started->serve_task->stop();
  return 0;
}
