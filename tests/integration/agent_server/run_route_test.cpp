// The run route's job in this process, against the stand-in model runtime through the node's
// sandbox, when no descriptor is left for the job's runtime connection: the node is short, so the
// job is refused as when every job slot is taken (503 "node busy"), not as a sandbox failure;
// nothing reaches the runtime and nothing is booked. With descriptors again the same job runs.
// Fact queries after the inference that find no descriptor only leave their facts empty: the job
// is answered. A job short of memory, for its inference (on the worker's thread or in the runtime
// request's exchange) or for its answer, is refused as busy too, with a line, and books nothing;
// the inference worker's or the exchange's failure for any other reason stays a sandbox block.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"
#include "nightweave_core/agent/node_runtime.hpp"
#include "nightweave_core/agent_server/agent_state.hpp"
#include "nightweave_core/agent_server/run_route.hpp"
#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/model_manager/download.hpp"
#include "nightweave_core/sandbox/macos.hpp"
#include "nightweave_core/sandbox/sandbox.hpp"
#include "nightweave_core/sandbox/traits.hpp"
#include "tf/http.hpp"
#include "tf/platform/system_facts.hpp"
#include "tf/testing/alloc_faults.hpp"
#include "tf/testing/log_capture.hpp"
#include "tf/unique_fd.hpp"
#include "tf_fakes/job_client.hpp"
#include "tf_fakes/model_runtime.hpp"

namespace {

namespace as = nightweave_core::agent_server;
namespace agent = nightweave_core::agent;
using namespace tf_fakes::job_client;

// Every descriptor this process may still open, held until destroyed: the soft limit is lowered to
// a few above those held, and every number left under it is taken.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    const auto held = tf::platform::open_descriptor_count();
    if (!held || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, *held + 16);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    taken_.reserve(low.rlim_cur);
    for (;;) {
      tf::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) {
        exhausted_ = errno == EMFILE;
        break;
      }
      taken_.push_back(std::move(fd));
    }
  }
  ~NoDescriptorLeft() {
    taken_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool exhausted_ = false;
  std::vector<tf::UniqueFd> taken_;
};

// A sandbox whose model answers without a connection to the runtime: the job's fact queries are
// then the first of its exchanges to need a descriptor.
class AnsweringSandbox final : public nightweave_core::sandbox::traits::JobSandbox {
 public:
  using SandboxError = nightweave_core::sandbox::traits::SandboxError;
  tf::Result<std::filesystem::path, SandboxError> prepare_scratch() override {
    return tf::err(SandboxError::unavailable("no scratch here"));
  }
  void wipe_scratch(const std::filesystem::path&) override {}
  tf::Result<nightweave_core::sandbox::traits::InferenceOutcome, SandboxError> run_inference(
      std::string_view, std::string_view prompt, std::uint32_t, const std::atomic<bool>*, tf::http::Client*) override {
    return nightweave_core::sandbox::traits::InferenceOutcome{
        nightweave_core::sandbox::traits::Completed{std::string(prompt)}};
  }
  tf::Status<SandboxError> check_egress_allowed(std::string_view) override { return tf::Unit{}; }
};

// The run route of a node whose sandbox reaches the stand-in runtime (echoing), or of one whose
// sandbox answers by itself.
class AgentRunRoute : public ::testing::Test {
 protected:
  AgentRunRoute() { runtime.set_generate_script(tf_fakes::GenerateScript::echo); }

  std::shared_ptr<as::AgentState> node(std::shared_ptr<nightweave_core::sandbox::traits::JobSandbox> sandbox) {
    return std::make_shared<as::AgentState>(std::make_shared<agent::NodeRuntime>(), std::move(sandbox),
                                            nightweave_core::model_manager::download::manifest_from_models({}),
                                            agent::AgentConfig{
                                                .node_id = "node-1",
                                                .box_secret = nightweave_core::crypto::SecretBytes(keys.box_private),
                                                .ollama_url = runtime.base_url(),
                                                .trust_class = "self_device",
                                                .owner_id = "owner-1",
                                                .customer_id = "",
                                                .trust_domain = "SELF_DEVICE:owner-1",
                                                .scheduler_url = std::nullopt,
                                                .backend_ok = std::make_shared<agent::BackendFlag>(true),
                                                .kill_notify = std::make_shared<agent::Notify>(),
                                                .signing_key = keys.signing_key().value(),
                                                .heartbeat_interval_secs = 1.0,
                                            });
  }

  // The job run while no descriptor is left to this process.
  as::Reply run_short_of_descriptors(const as::RunJob& job) {
    NoDescriptorLeft none;
    EXPECT_TRUE(none.exhausted());
    return job(never);
  }

  // A job admitted by the route, its prompt "hello there".
  as::RunJob admit(as::AgentRunRoute& route, const std::string& job_id) {
    auto admitted = route.admit(as::RunHead{"application/json"},
                                run_request_body(job_id, agent_test::payload("hello there"), keys.box_public, caller));
    EXPECT_TRUE(admitted.ok());
    return admitted.ok() ? std::move(*admitted) : as::RunJob();
  }

  // After a refused job: nothing was booked (no receipt, no last job, no credit, nothing in flight),
  // and the next job is served as the first of the chain.
  void expect_nothing_booked_and_the_next_served(as::AgentRunRoute& route, const as::AgentState& state) {
    const auto after_refusal = state.runtime().snapshot();
    EXPECT_EQ(after_refusal.receipts_written, 0u);
    EXPECT_FALSE(after_refusal.last_job_at.has_value());
    EXPECT_EQ(after_refusal.total_cents, 0u);
    EXPECT_EQ(after_refusal.inflight_count, 0);
    const as::Reply served = admit(route, "job-served")(never);
    ASSERT_EQ(served.status, 200u) << served.body;
    const auto checked = check_receipt(served.body, keys.sign_public, caller);
    EXPECT_TRUE(checked.signature_valid);
    EXPECT_EQ(checked.receipt["parent_receipt_hash"], "");
    EXPECT_EQ(state.runtime().snapshot().receipts_written, 1u);
  }

  tf_fakes::FakeModelRuntime runtime;
  const nightweave_core::crypto::NodeKeys keys = nightweave_core::crypto::NodeKeys::generate();
  const Caller caller;
  const std::atomic<bool> never{false};
};

TEST_F(AgentRunRoute, AJobWithoutADescriptorForItsRuntimeConnectionIsRefusedAsTheNodeBeingBusy) {
  const auto state =
      node(nightweave_core::sandbox::platform_sandbox(nightweave_core::sandbox::caps_for_runtime(runtime.base_url())));
  as::AgentRunRoute route(state);
  const as::Reply refused = run_short_of_descriptors(admit(route, "job-1"));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"detail":"node busy"})");
  EXPECT_TRUE(runtime.requests("/api/generate").empty());
  const auto after_refusal = state->runtime().snapshot();
  EXPECT_EQ(after_refusal.receipts_written, 0u);
  EXPECT_EQ(after_refusal.inflight_count, 0);

  const as::Reply served = admit(route, "job-2")(never);
  EXPECT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(runtime.requests("/api/generate").size(), 1u);
}

// Fact queries that find no descriptor for their connection fail, and a failed fact query leaves
// its fact empty: the job is answered and receipted, not refused as busy.
TEST_F(AgentRunRoute, FactQueriesWithoutADescriptorLeaveTheFactsEmptyAndTheJobIsAnswered) {
  runtime.set_show("llama3.2", R"({"details":{"quantization_level":"Q4_0"}})");
  const auto state = node(std::make_shared<AnsweringSandbox>());
  as::AgentRunRoute route(state);
  const as::Reply reply = run_short_of_descriptors(admit(route, "job-1"));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto checked = check_receipt(reply.body, keys.sign_public, caller);
  EXPECT_TRUE(checked.signature_valid);
  EXPECT_EQ(checked.output, "hello there");
  const auto& identity = checked.receipt["model_identity"];
  EXPECT_FALSE(identity.contains("quantization")) << identity;
  EXPECT_FALSE(identity.contains("runtime_version")) << identity;
  EXPECT_TRUE(runtime.requests("/api/show").empty());
  EXPECT_EQ(state->runtime().snapshot().receipts_written, 1u);

  // With descriptors again, the next job has its facts.
  const as::Reply next = admit(route, "job-2")(never);
  ASSERT_EQ(next.status, 200u) << next.body;
  const auto next_identity = check_receipt(next.body, keys.sign_public, caller).receipt["model_identity"];
  EXPECT_EQ(next_identity["quantization"], "Q4_0") << next_identity;
  EXPECT_EQ(next_identity["runtime_version"], "0.0.0-standin") << next_identity;
}

// A fault point that throws `failure` at its first call only.
template <typename Failure>
std::function<void()> first_call_throws(Failure failure) {
  auto calls = std::make_shared<int>(0);
  return [calls, failure] {
    if (++*calls == 1) throw failure;
  };
}

TEST_F(AgentRunRoute, AJobShortOfMemoryIsRefusedAsBusyWithALineAndBooksNothing) {
  struct Case {
    std::string name;
    std::function<void()> inference_fault;  // on the inference worker's thread
    std::function<void()> answer_fault;     // as the answer is made from the signed receipt
    unsigned status;
    std::string body;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no memory for the inference",
       first_call_throws(std::bad_alloc()),
       {},
       503,
       R"({"detail":"node busy"})",
       {"[tallowfinch] agent server: a job could not be run (sandbox out of memory): refused as node busy\n"}},
      {"no memory for the answer",
       {},
       first_call_throws(std::bad_alloc()),
       503,
       R"({"detail":"node busy"})",
       {"[tallowfinch] agent server: a job could not be run (no memory for the answer): refused as node busy\n"}},
      {"the inference worker fails otherwise",
       first_call_throws(std::runtime_error("the worker broke")),
       {},
       403,
       R"({"detail":{"code":"sandbox_blocked","message":"sandbox unavailable: inference thread panicked"}})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tf_fakes::FakeModelRuntime echoing;
    echoing.set_generate_script(tf_fakes::GenerateScript::echo);
    auto box = std::make_shared<nightweave_core::sandbox::macos::MacosOllamaSandbox>(
        nightweave_core::sandbox::caps_for_runtime(echoing.base_url()),
        nightweave_core::sandbox::macos::SandboxFaults{c.inference_fault});
    const auto state = node(box);
    as::AgentRunRoute route(state, as::RunRouteFaults{c.answer_fault});
    tf::testing::LogCapture log;
    const as::Reply refused = admit(route, "job-refused")(never);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.body, c.body);
    EXPECT_EQ(log.lines(), c.lines);
    expect_nothing_booked_and_the_next_served(route, *state);
  }
}

// A job's thread that runs out of memory for good while it holds the job's values (its payload,
// the runtime's answer, the signed receipt): the job lets go of them without asking for more, so
// its shortage leaves the job as std::bad_alloc (which the transport answers 503 "node busy")
// instead of ending the process, and nothing is booked.
TEST_F(AgentRunRoute, AJobThreadShortOfMemoryWhileItHoldsItsValuesLetsGoOfThemAndBooksNothing) {
  namespace af = tf::testing::alloc_faults;
  const auto state = node(std::make_shared<nightweave_core::sandbox::macos::MacosOllamaSandbox>(
      nightweave_core::sandbox::caps_for_runtime(runtime.base_url())));
  // From the making of the first job's answer on, every allocation of the job's thread fails.
  auto calls = std::make_shared<int>(0);
  as::AgentRunRoute route(state, as::RunRouteFaults{[calls] {
                            if (++*calls > 1) return;
                            af::opt_in_this_thread();
                            af::fail_next(std::numeric_limits<std::uint64_t>::max(), af::Scope::opted_in);
                          }});
  as::RunJob job = admit(route, "job-short");
  bool short_of_memory = false;
  try {
    (void)job(never);
  } catch (const std::bad_alloc&) {
    short_of_memory = true;
  }
  af::stop();
  af::opt_out_this_thread();
  EXPECT_TRUE(short_of_memory);
  EXPECT_GT(af::failures(), 0u);
  expect_nothing_booked_and_the_next_served(route, *state);
}

// The inference request's exchange that the HTTP client ends short of memory is the node's
// shortage too: refused as busy with a line, nothing booked. The same failure without that mark
// stays a sandbox block.
TEST_F(AgentRunRoute, ARuntimeExchangeShortOfMemoryIsRefusedAsBusyWithALineAndBooksNothing) {
  struct Case {
    std::string name;
    bool out_of_memory;
    unsigned status;
    std::string body;  // "{url}" stands for the inference request's URL
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"short of memory",
       true,
       503,
       R"({"detail":"node busy"})",
       {"[tallowfinch] agent server: a job could not be run (sandbox out of memory): refused as node busy\n"}},
      {"failed otherwise",
       false,
       403,
       R"j({"detail":{"code":"sandbox_blocked","message":"sandbox unavailable: error sending request for url ({url})"}})j",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tf_fakes::FakeModelRuntime echoing;
    echoing.set_generate_script(tf_fakes::GenerateScript::echo);
    // The first exchange fails as the client reports a send it could not make; later ones are sent.
    auto url = std::make_shared<std::string>();
    nightweave_core::sandbox::macos::SandboxFaults faults;
    faults.exchange = [url, oom = c.out_of_memory](const tf::http::Request& req) -> std::optional<tf::http::Error> {
      if (!url->empty()) return std::nullopt;
      *url = req.url;
      tf::http::Error failure{tf::http::ErrorKind::send, "error sending request for url (" + req.url + ")"};
      failure.out_of_memory = oom;
      return failure;
    };
    auto box = std::make_shared<nightweave_core::sandbox::macos::MacosOllamaSandbox>(
        nightweave_core::sandbox::caps_for_runtime(echoing.base_url()), std::move(faults));
    const auto state = node(box);
    as::AgentRunRoute route(state);
    tf::testing::LogCapture log;
    const as::Reply refused = admit(route, "job-refused")(never);
    EXPECT_EQ(refused.status, c.status);
    std::string body = c.body;
    if (const auto at = body.find("{url}"); at != std::string::npos) body.replace(at, 5, *url);
    EXPECT_EQ(refused.body, body);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_TRUE(echoing.requests("/api/generate").empty());
    expect_nothing_booked_and_the_next_served(route, *state);
    EXPECT_EQ(echoing.requests("/api/generate").size(), 1u);
  }
}

// The run route's refusal of a job short of memory, as its throttle writes it.
const std::regex kBusyLine(
    R"(\[tallowfinch\] agent server: a job could not be run \(sandbox out of memory\): refused as node busy)"
    R"((?: \(and [0-9,]+ more in the last (?:second|[0-9,]+ seconds)\))?\n)");

// The HTTP client's own shortage: libcurl's allocations on the inference worker's thread fail, the
// m-th alone or every one from the m-th on, for every m until the exchange makes fewer than m.
// Whatever libcurl made of it (a host, given as numbers, that it "could not resolve", or an exchange
// it finished even so), the job is refused as busy and books nothing, never as a
// sandbox block; once the exchange is unhurt the job is served.
namespace curl_short {

enum class Mode { only_mth, from_mth };
// Set on the worker's thread by the sandbox's fault point: only that thread's allocations count.
constinit thread_local bool armed = false;
constinit thread_local std::uint64_t asked = 0;
std::atomic<Mode> mode{Mode::only_mth};
std::atomic<std::uint64_t> mth{0};
std::atomic<std::uint64_t> failed{0};

bool fails() noexcept {
  if (!armed) return false;
  const std::uint64_t n = ++asked;
  const std::uint64_t m = mth.load();
  const bool fail = mode.load() == Mode::only_mth ? n == m : n >= m;
  if (fail) failed.fetch_add(1);
  return fail;
}

}  // namespace curl_short

TEST_F(AgentRunRoute, AJobWhoseRuntimeExchangeIsShortInsideTheHttpClientIsRefusedAsBusy) {
  tf::http::set_allocation_fault_for_tests(curl_short::fails);
  struct Reset {
    ~Reset() { tf::http::set_allocation_fault_for_tests(nullptr); }
  } reset;
  for (const curl_short::Mode mode : {curl_short::Mode::only_mth, curl_short::Mode::from_mth}) {
    SCOPED_TRACE(mode == curl_short::Mode::only_mth ? "only the m-th failing" : "the m-th on failing");
    curl_short::mode = mode;
    nightweave_core::sandbox::macos::SandboxFaults faults;
    faults.inference = [] {
      curl_short::armed = true;
      curl_short::asked = 0;
    };
    const auto state = node(std::make_shared<nightweave_core::sandbox::macos::MacosOllamaSandbox>(
        nightweave_core::sandbox::caps_for_runtime(runtime.base_url()), std::move(faults)));
    as::AgentRunRoute route(state);
    std::uint64_t refused = 0;
    std::size_t said = 0;  // lines written
    bool served = false;
    for (std::uint64_t m = 1; m <= 1000 && !served; ++m) {
      SCOPED_TRACE(m);
      curl_short::mth = m;
      const std::uint64_t failed_before = curl_short::failed.load();
      tf::testing::LogCapture log;
      const as::Reply reply = admit(route, "job-" + std::to_string(m))(never);
      log.stop();
      if (curl_short::failed.load() == failed_before) {
        // Past libcurl's last allocation of the exchange: the job is served.
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_TRUE(check_receipt(reply.body, keys.sign_public, caller).signature_valid);
        EXPECT_EQ(state->runtime().snapshot().receipts_written, 1u);
        served = true;
        continue;
      }
      ++refused;
      EXPECT_EQ(reply.status, 503u);
      EXPECT_EQ(reply.body, R"({"detail":"node busy"})");
      // The route's line is written at most once a second: the one after a second with others
      // left out says how many.
      const auto lines = log.lines();
      said += lines.size();
      for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kBusyLine)) << line;
      const auto after = state->runtime().snapshot();
      EXPECT_EQ(after.receipts_written, 0u);
      EXPECT_FALSE(after.last_job_at.has_value());
      EXPECT_EQ(after.inflight_count, 0);
    }
    EXPECT_TRUE(served);
    EXPECT_GT(refused, 10u);  // the exchange's libcurl asks for memory more than a few times
    EXPECT_GE(said, 1u);      // the first refusal's line at least
  }
}

}  // namespace
