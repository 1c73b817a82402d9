#pragma once
// A test with the agent harness running against the stand-in model runtime (echoing, with the
// model "llama3.2:latest") and scheduler, node keys of its own and one caller.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tf/json.hpp"
#include "tf_fakes/job_client.hpp"
#include "tf_fakes/model_runtime.hpp"
#include "tf_fakes/scheduler.hpp"

namespace agent_test {

class AgentHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime.set_tags({"llama3.2:latest"});
    runtime.set_generate_script(tf_fakes::GenerateScript::echo);
    harness = std::make_unique<Harness>(keys, runtime.base_url(), scheduler.base_url(), descriptor_limit, harness_args,
                                        harness_stderr, harness_program);
    ASSERT_TRUE(harness->started()) << harness->first_line();
  }
  void TearDown() override {
    runtime.release_generate();
    if (harness) {
      EXPECT_EQ(harness->stop(), 0);
    }
  }

  // The agent's /v1/health answer, which must be a 200.
  tf::json::Value v1_health() {
    auto res = tf_fakes::job_client::get(harness->url("/v1/health"));
    EXPECT_TRUE(res.ok() && res->status == 200);
    return res.ok() ? tf::json::parse(res->body).value() : tf::json::Value();
  }

  // Set by a test's constructor: the harness runs under this descriptor limit.
  std::optional<unsigned> descriptor_limit;
  // Set by a test's constructor: the harness's own arguments beside those it always gets, and the
  // file its standard error goes to (by default the test's own).
  std::vector<std::string> harness_args;
  std::optional<std::filesystem::path> harness_stderr;
  // Set by a test's constructor: another build of the harness program.
  std::optional<std::filesystem::path> harness_program;
  tf_fakes::FakeModelRuntime runtime;
  tf_fakes::FakeScheduler scheduler;
  NodeKeyFiles keys = make_node_keys();
  tf_fakes::job_client::Caller caller;
  std::unique_ptr<Harness> harness;
};

}  // namespace agent_test
