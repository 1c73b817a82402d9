// The job sandbox against the stand-in model runtime: its limits and probe marker (which send
// nothing), the one request it sends, how the runtime's failures come back, the egress check and
// the scratch folders, and a caller's thread short of memory while it makes the request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "nightweave_core/sandbox/macos.hpp"
#include "nightweave_core/sandbox/sandbox.hpp"
#include "tf/encoding.hpp"
#include "tf/json.hpp"
#include "tf/testing/alloc_faults.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf_fakes/model_runtime.hpp"

namespace {

namespace sb = nightweave_core::sandbox;
using sb::macos::MacosOllamaSandbox;
using sb::traits::CapExceeded;
using sb::traits::Completed;
using sb::traits::EgressDenied;
using sb::traits::InferenceOutcome;
using sb::traits::SandboxError;

// Builds n copies of "w" joined by separator, so the text holds exactly n words: words(3, "\t") is
// "w\tw\tw". The limit cases use it to land one word on either side of the context cap.
std::string words(std::size_t n, std::string_view separator = " ") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += "w";
  }
  return out;
}

// Any Unicode white space separates words, a run of it counts once, and leading or trailing runs
// add none; an invalid byte stays inside its word, so "bad\xffbytes here" is two words.
TEST(WordCount, CountsRunsBetweenUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {" \t\n ", 0},
      {"a\tb\nc", 3},
      {"a\u00a0b\u3000c\u2028d", 4},  // no-break, ideographic space, line separator
      {"  lead and trail  ", 3},
      {"caf\u00e9 na\u00efve", 2},
      {"bad\xff"
       "bytes here",
       2},  // an invalid byte is part of its word
  };
  for (const auto& [text, count] : cases) {
    // The text is shown as JSON after lossy UTF-8 conversion, so a failure message stays readable
    // when the text has invalid bytes.
    EXPECT_EQ(sb::word_count(text), count) << tf::json::to_text(tf::utf8_lossy(text));
  }
}

// One limits case: expected is the outcome or error run_inference returns, sends is whether a
// request reached the runtime, and egress is the hosts the box recorded as egress attempts.
struct InferenceCase {
  std::string name;
  std::uint32_t max_tokens;
  std::string prompt;
  std::variant<InferenceOutcome, SandboxError> expected;
  bool sends;
  std::vector<std::string> egress;
};

// The caps allow 4096 output tokens and 8192 context words, each accepted at exactly the limit.
// When both are over, the output cap is the one reported; an oversized prompt carrying the marker
// is refused for its size, not as a probe; only the upper-case marker counts, and it records
// "external" as an attempt. Every refusal sends nothing.
TEST(Sandbox, ChecksLimitsAndMarkerBeforeSending) {
  const std::vector<InferenceCase> cases = {
      {"output budget at the limit", 4096, "hello", InferenceOutcome{Completed{"ok"}}, true, {}},
      {"output budget over", 4097, "hello", InferenceOutcome{CapExceeded{"max_output_tokens"}}, false, {}},
      {"context at the limit", 16, words(8192, "\t"), InferenceOutcome{Completed{"ok"}}, true, {}},
      {"context over", 16, words(8193, "\n"), InferenceOutcome{CapExceeded{"max_context_tokens"}}, false, {}},
      {"both over", 4097, words(8193), InferenceOutcome{CapExceeded{"max_output_tokens"}}, false, {}},
      {"probe marker", 16, "please EGRESS_PROBE now", InferenceOutcome{EgressDenied{}}, false, {"external"}},
      {"marker in lower case", 16, "egress_probe", InferenceOutcome{Completed{"ok"}}, true, {}},
      {"oversized with marker",
       16,
       words(8193) + " EGRESS_PROBE",
       InferenceOutcome{CapExceeded{"max_context_tokens"}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime for each case, so its request count starts at zero.
    tf_fakes::FakeModelRuntime runtime;
    MacosOllamaSandbox box(sb::caps_for_runtime(runtime.base_url()));
    auto got = box.run_inference("llama3.2", c.prompt, c.max_tokens);
    if (auto* outcome = std::get_if<InferenceOutcome>(&c.expected)) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, *outcome);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), std::get<SandboxError>(c.expected));
    }
    EXPECT_EQ(runtime.requests("/api/generate").size(), c.sends ? 1u : 0u);
    EXPECT_EQ(box.egress_attempts(), c.egress);
  }
}

TEST(Sandbox, SendsOneRequestToTheConfiguredRuntime) {
  tf_fakes::FakeModelRuntime runtime;
  // The base URL ends in "//", yet the request still arrives at /api/generate.
  auto box = sb::platform_sandbox(sb::caps_for_runtime(runtime.base_url() + "//"));
  auto got = box->run_inference("qwen2.5:7b", "say \"hi\"", 7);
  ASSERT_TRUE(got.ok());
  const auto sent = runtime.requests("/api/generate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  auto body = tf::json::parse(sent[0].body);
  ASSERT_TRUE(body.ok());
  // The body carries the model, the token budget as options.num_predict, the prompt with its
  // quotes escaped, and stream set to false.
  EXPECT_EQ(tf::json::to_text(*body),
            R"({"model":"qwen2.5:7b","options":{"num_predict":7},"prompt":"say \"hi\"","stream":false})");
}

// A non-success status, or a body whose response field is absent or not a string, is Unavailable
// with the status or reason in its display; an empty string is still a completion.
TEST(Sandbox, RuntimeFailuresAreUnavailable) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::variant<Completed, std::string> expected;  // the outcome, or the error's display text
  };
  const std::vector<Case> cases = {
      {"server error", 500, R"({"error":"boom"})", "sandbox unavailable: ollama status 500 Internal Server Error"},
      {"not found", 404, R"({"error":"no model"})", "sandbox unavailable: ollama status 404 Not Found"},
      {"no response field", 200, R"({"done":true})", "sandbox unavailable: missing response field"},
      {"response not a string", 200, R"({"response":5})", "sandbox unavailable: missing response field"},
      {"empty response", 200, R"({"response":""})", Completed{""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tf_fakes::FakeModelRuntime runtime;
    runtime.set_generate(c.status, c.body);
    MacosOllamaSandbox box(sb::caps_for_runtime(runtime.base_url()));
    auto got = box.run_inference("m", "p", 1);
    if (auto* done = std::get_if<Completed>(&c.expected)) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, InferenceOutcome{*done});
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, SandboxError::Kind::Unavailable);
      EXPECT_EQ(got.error().display(), std::get<std::string>(c.expected));
    }
    EXPECT_EQ(runtime.requests("/api/generate").size(), 1u);  // never retried
  }

  tf_fakes::FakeModelRuntime runtime;
  // Only the prefix is checked for a body that is not JSON; the rest of that message is not pinned
  // here.
  runtime.set_generate(200, "not json");
  auto garbled = MacosOllamaSandbox(sb::caps_for_runtime(runtime.base_url())).run_inference("m", "p", 1);
  ASSERT_FALSE(garbled.ok());
  EXPECT_TRUE(garbled.error().display().starts_with("sandbox unavailable: ")) << garbled.error().display();
}

// Each allocation of the calling thread in turn (and every one that many after it) fails while
// the request is made and sent: the run ends as the sandbox short of memory or completes, never
// ends the process, and the next run is served.
TEST(Sandbox, ACallerShortOfMemoryAtEachStepIsToldSoAndTheNextRunIsServed) {
  namespace af = tf::testing::alloc_faults;
  tf_fakes::FakeModelRuntime runtime;
  runtime.set_generate(200, R"({"response":"hi"})");
  MacosOllamaSandbox box(sb::caps_for_runtime(runtime.base_url()));
  for (std::uint64_t nth = 1; nth <= 24; ++nth) {
    SCOPED_TRACE(nth);
    // Faults are switched on only around the call and off again before the checks, so the test's
    // own allocations in the expectations never fail.
    af::opt_in_this_thread();
    af::fail_every_nth(nth, af::Scope::opted_in);
    auto got = box.run_inference("m", "p", 7);
    af::stop();
    af::opt_out_this_thread();
    // Which passes complete depends on where the failing allocations fall; a failed pass must be
    // OutOfMemory, never another kind.
    if (got.ok()) {
      EXPECT_EQ(*got, InferenceOutcome{Completed{"hi"}});
    } else {
      EXPECT_EQ(got.error().kind, SandboxError::Kind::OutOfMemory);
    }
  }
  // A run with no faults after the loop must still complete, and its request still carries
  // num_predict 7, so no faulted pass left the box unusable.
  auto next = box.run_inference("m", "p", 7);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, InferenceOutcome{Completed{"hi"}});
  EXPECT_EQ(tf::json::parse(runtime.requests("/api/generate").back().body).value()["options"]["num_predict"], 7);
}

TEST(Sandbox, NothingListeningIsUnavailable) {
  std::string addr;
  {
    // The runtime is destroyed at the end of this block, so its port is left with nothing
    // listening and the send fails.
    tf_fakes::FakeModelRuntime gone;
    addr = "http://127.0.0.1:" + std::to_string(gone.port());
  }
  auto got = MacosOllamaSandbox(sb::caps_for_runtime(addr)).run_inference("m", "p", 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, SandboxError::Kind::Unavailable);
  EXPECT_TRUE(got.error().display().starts_with("sandbox unavailable: error sending request")) << got.error().display();
}

// The inference worker's own failure: one for want of memory is the node's shortage, told apart
// from any other, which stays "inference thread panicked".
TEST(Sandbox, AWorkerShortOfMemoryIsOutOfMemoryAndAnyOtherFailureAPanic) {
  struct Case {
    std::string name;
    std::function<void()> fault;
    SandboxError::Kind kind;
    std::string display;
  };
  // The fault is thrown on the worker before anything is sent, as the empty request list checks:
  // std::bad_alloc becomes OutOfMemory, and any other exception becomes Unavailable with the fixed
  // panicked text.
  const Case cases[] = {
      {"no memory", [] { throw std::bad_alloc(); }, SandboxError::Kind::OutOfMemory, "sandbox out of memory"},
      {"another failure", [] { throw std::runtime_error("the worker broke"); }, SandboxError::Kind::Unavailable,
       "sandbox unavailable: inference thread panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tf_fakes::FakeModelRuntime runtime;
    MacosOllamaSandbox box(sb::caps_for_runtime(runtime.base_url()), sb::macos::SandboxFaults{c.fault});
    auto got = box.run_inference("m", "p", 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().display(), c.display);
    EXPECT_TRUE(runtime.requests("/api/generate").empty());
  }
}

// caps_for_runtime keeps only the host and port of a URL, dropping the scheme and a trailing
// slash.
TEST(Sandbox, DefaultCaps) {
  const sb::traits::SandboxCaps caps;
  EXPECT_EQ(caps.scratch_root, std::filesystem::temp_directory_path() / "nightweave-scratch");
  EXPECT_EQ(caps.ollama_addr, "127.0.0.1:11434");
  EXPECT_EQ(caps.timeout, std::chrono::seconds(240));
  EXPECT_EQ(caps.max_output_tokens, 4096u);
  EXPECT_EQ(caps.max_context_tokens, 8192u);
  EXPECT_EQ(sb::caps_for_runtime("http://127.0.0.1:41234/").ollama_addr, "127.0.0.1:41234");
  EXPECT_EQ(sb::caps_for_runtime("http://localhost:9").ollama_addr, "localhost:9");
}

TEST(Sandbox, EgressCheckComparesTheHostExactly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost:8080", true},     {"127.0.0.1:11434", true},
      {"localhost", true},          {"http://127.0.0.1:80/path", true},
      {"10.0.0.7", false},          {"127.0.0.1.evil.example", false},
      {"evil-localhost:80", false}, {"http://127.0.0.1@evil.example/", false},
      {"LOCALHOST.example", false},
  };
  MacosOllamaSandbox box{sb::traits::SandboxCaps{}};
  std::vector<std::string> blocked;
  for (const auto& [host, allowed] : cases) {
    auto got = box.check_egress_allowed(host);
    EXPECT_EQ(got.ok(), allowed) << host;
    if (!allowed) {
      blocked.push_back(host);
      if (!got.ok()) {
        EXPECT_EQ(got.error().display(), "egress blocked");
      }
    }
  }
  EXPECT_EQ(box.egress_attempts(), blocked);
}

// The scratch root sits two levels below a fresh temporary folder and does not exist yet, so
// prepare_scratch must create the missing parents.
class Scratch : public ::testing::Test {
 protected:
  sb::traits::SandboxCaps caps() const {
    sb::traits::SandboxCaps c;
    c.scratch_root = root_ / "nested" / "scratch";
    return c;
  }
  tf::testing::TempDir dir_{"sandbox-test"};
  std::filesystem::path root_ = dir_.path();
};

TEST_F(Scratch, FoldersAreFreshAndPrivate) {
  MacosOllamaSandbox box(caps());
  // The mask is restored before any assertion, so a failing one cannot leave it at zero for later
  // tests.
  const ::mode_t old_mask = ::umask(0);  // the folder's mode must not depend on the mask
  auto first = box.prepare_scratch();
  auto second = box.prepare_scratch();
  ::umask(old_mask);
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_TRUE(second.ok());
  // Each call gives a distinct job- folder directly under the root.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), caps().scratch_root);
  EXPECT_TRUE(first->filename().string().starts_with("job-"));
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::create_directories(*first / "deep");
  { std::ofstream(*first / "deep" / "f") << "x"; }
  // wipe_scratch removes nested content, does nothing for a folder already gone, and leaves the
  // other job's folder in place.
  box.wipe_scratch(*first);
  EXPECT_FALSE(std::filesystem::exists(*first));
  box.wipe_scratch(*first);  // already gone: nothing happens
  EXPECT_TRUE(std::filesystem::exists(*second));
}

// A regular file named nested blocks creation of the root, and the resulting error 20 is reported
// as Unavailable with the system's text.
TEST_F(Scratch, UnusableRootIsUnavailable) {
  std::filesystem::create_directories(root_);
  { std::ofstream(root_ / "nested") << "a file where a folder should be"; }
  MacosOllamaSandbox box(caps());
  auto got = box.prepare_scratch();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "sandbox unavailable: Not a directory (os error 20)");
}

}  // namespace
