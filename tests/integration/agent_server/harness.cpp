/*
 * Starts the agent harness as a child process and drives it. The constructor spawns it on a free
 * port and learns that port from its first output line. Signals switch its backend off or toggle a
 * memory shortage, and stop or stop_within end the child and reap it. Helpers write a node key
 * file and deliver one signed run. toggle_shortage needs standard error sent to a file, since it
 * counts the harness's own lines there to know that each toggle took effect.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string_view>

#include "nightweave_core/crypto/node_keys.hpp"
#include "nightweave_core/keystore/stored_keys.hpp"
#include "tf/testing/child.hpp"
#include "tf/testing/wait.hpp"

namespace agent_test {

using namespace std::chrono_literals;

NodeKeyFiles make_node_keys() {
  auto keys = nightweave_core::crypto::NodeKeys::generate();
  NodeKeyFiles out;
  // The folder is shared, so the key file lasts as long as any copy of the result does.
  out.folder = std::make_shared<tf::testing::TempDir>("tf-agent-keys");
  out.path = (out.folder->path() / "node-keys.json").string();
  std::ofstream(out.path) << nightweave_core::keystore::write_stored_keys_json(
      {keys.box_private, keys.box_public, keys.sign_private, keys.sign_public});
  out.box_public = keys.box_public;
  out.sign_public = keys.sign_public;
  return out;
}

tf::json::Value payload(const std::string& prompt, const std::string& model) {
  tf::json::Value p = tf::json::Value::object();
  p["model"] = model;
  p["prompt"] = prompt;
  return p;
}

tf_fakes::job_client::CheckedReceipt deliver(const Harness& harness, const NodeKeyFiles& keys,
                                             const tf_fakes::job_client::Caller& caller, const std::string& job_id) {
  using namespace tf_fakes::job_client;
  const std::string prompt = "delivered " + job_id;
  auto res = post_run(harness.url("/v1/run"), run_request_body(job_id, payload(prompt), keys.box_public, caller));
  EXPECT_TRUE(res.ok() && res->status == 200) << (res.ok() ? res->body : res.error().message);
  // A failed request yields an empty receipt, after the failure is recorded as a test failure.
  if (!res.ok()) return {};
  // The receipt must carry a signature valid under the node's signing key, and the prompt back as
  // its output.
  auto checked = check_receipt(res->body, keys.sign_public, caller);
  EXPECT_TRUE(checked.signature_valid);
  EXPECT_EQ(checked.output, prompt);
  return checked;
}

Harness::Harness(const NodeKeyFiles& keys, const std::string& runtime_url, const std::string& scheduler_url,
                 std::optional<unsigned> max_descriptors, std::vector<std::string> more_args,
                 std::optional<std::filesystem::path> stderr_to, std::optional<std::filesystem::path> program) {
  tf::platform::SpawnOptions options;
  options.program = program ? *program : std::filesystem::path(TF_AGENT_HARNESS);
  // Port 0 lets the harness take a free port, which it reports in a first line of the form port=N.
  options.args = {"--keys",      keys.path, "--runtime", runtime_url, "--scheduler",
                  scheduler_url, "--port",  "0",         "--node-id", "node-e2e"};
  options.args.insert(options.args.end(), more_args.begin(), more_args.end());
  // This is copied before the path is moved into the spawn options, because toggle_shortage reads
  // the file later.
  stderr_to_ = stderr_to;
  options.stderr_append = std::move(stderr_to);
  if (max_descriptors) {
    // prlimit sets the limit and then becomes the harness.
    options.args.insert(options.args.begin(),
                        {"--nofile=" + std::to_string(*max_descriptors), "--", options.program.string()});
    options.program = kPrlimit;
  }
  auto started = tf::testing::start_child(std::move(options), true);
  if (!started) return;
  pid_ = started->pid;
  first_line_ = started->first_line;
  // Any other first line leaves port_ as it was.
  if (first_line_.starts_with("port=")) port_ = static_cast<std::uint16_t>(std::stoi(first_line_.substr(5)));
}

Harness::~Harness() { stop(); }

std::string Harness::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void Harness::switch_backend_off() const {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

namespace {

// The toggles of the shortage the harness has said in `text`, each once it took effect.
std::size_t toggles_said(const std::string& text) {
  std::size_t said = 0;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) break;  // a line not yet whole
    const std::string_view line(text.data() + from, end - from);
    if (line.starts_with("tf_agent_harness: ") &&
        (line.ends_with(" is short of memory") || line.ends_with(" has its memory back"))) {
      ++said;
    }
    from = end + 1;
  }
  return said;
}

}  // namespace

bool Harness::toggle_shortage() {
  if (pid_ <= 0 || !stderr_to_) return false;
  if (::kill(pid_, SIGUSR2) != 0) return false;
  // toggles_ counts the signals sent. For example, after the third signal the wait needs three
  // toggle lines in the log.
  ++toggles_;
  return tf::testing::eventually(
      [&] {
        std::ifstream in(*stderr_to_, std::ios::binary);
        return toggles_said(std::string(std::istreambuf_iterator<char>(in), {})) >= toggles_;
      },
      30s);
}

// Blocks until the child exits and returns its raw wait status. Setting pid_ to -1 makes later
// calls, the destructor's included, return -1.
int Harness::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::optional<int> Harness::stop_within(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Polls without blocking until the bound. A child still running then is killed and reaped, and
  // nullopt is returned, so no child is left behind.
  const bool ended = tf::testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (!ended) return std::nullopt;
  return status;
}

}  // namespace agent_test
