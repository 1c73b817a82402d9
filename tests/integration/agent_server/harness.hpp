#pragma once
// The agent server as a program for tests: tf_agent_harness started with node keys of its own.
// Jobs are sent to it with the job client (tf_fakes/job_client.hpp).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tf/json.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf_fakes/job_client.hpp"

namespace agent_test {

using tf_fakes::job_client::Bytes;

struct NodeKeyFiles {
  Bytes box_public;
  Bytes sign_public;
  std::string path;                              // the keys in the key store's text form
  std::shared_ptr<tf::testing::TempDir> folder;  // holds `path`; removed with the last copy
};

// New node keys written to a file in a fresh temporary folder.
NodeKeyFiles make_node_keys();

// The program that sets a limit (of descriptors, of threads) and then becomes the program named.
inline constexpr const char* kPrlimit = "/usr/bin/prlimit";

// A job's payload: the prompt for the model.
tf::json::Value payload(const std::string& prompt, const std::string& model = "llama3.2");

class Harness;

// Sends the job `job_id` with the prompt "delivered {job_id}" and checks that it is answered 200
// with a receipt that verifies and carries its own output (a test failure otherwise). The receipt
// as checked.
tf_fakes::job_client::CheckedReceipt deliver(const Harness& harness, const NodeKeyFiles& keys,
                                             const tf_fakes::job_client::Caller& caller, const std::string& job_id);

// The harness program, stopped with SIGTERM when destroyed.
class Harness {
 public:
  // With `max_descriptors` the program runs under that descriptor limit (RLIMIT_NOFILE, set by
  // prlimit before it starts); `more_args` go after the harness's own (such as
  // {"--fact-limits-ms", "60000,60000,60000"}); with `stderr_to` its standard error goes to that
  // file (or FIFO), appended; with `program` that program runs instead of tf_agent_harness (another
  // build of it, such as tf_agent_harness_short).
  Harness(const NodeKeyFiles& keys, const std::string& runtime_url, const std::string& scheduler_url,
          std::optional<unsigned> max_descriptors = std::nullopt, std::vector<std::string> more_args = {},
          std::optional<std::filesystem::path> stderr_to = std::nullopt,
          std::optional<std::filesystem::path> program = std::nullopt);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  std::string url(const std::string& path) const;
  // What stopping the node worker does: backend flag off, kill signal sent.
  void switch_backend_off() const;
  // tf_agent_harness_short with --short-of-memory-every or --http-client-short-at, its standard
  // error to a file (`stderr_to`): the shortage begins, or ends, and this returns once the program
  // has said that it took effect; false when it has not said so within a bound that only keeps a
  // broken run from hanging (or when its standard error goes to no file).
  [[nodiscard]] bool toggle_shortage();
  // Sends SIGTERM and waits; the exit status as waitpid reports it.
  int stop();
  // Sends SIGTERM and waits up to the bound; past it the program is killed and the answer is none.
  std::optional<int> stop_within(std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string first_line_;
  std::optional<std::filesystem::path> stderr_to_;
  std::size_t toggles_ = 0;  // of the shortage, so far
};

}  // namespace agent_test
