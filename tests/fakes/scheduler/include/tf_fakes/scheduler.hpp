#pragma once
// A stand-in scheduler service over HTTP. It records the job heartbeats that nodes post to
// "/v1/jobs/{job_id}/heartbeat" (the job id percent-decoded from its path segment) and answers
// them with a settable status. GET "/_standin/heartbeats" answers the record as a JSON array of
// {"job_id","progress_counter"} objects, for tests that run the program; "progress_counter" is
// null when the body did not carry an integer there.
//
// Its mesh side: enrollment ("/v1/nodes/enroll"), the node list ("/v1/nodes") and the signed node
// heartbeat ("/v1/nodes/{node_id}/heartbeat"), as the mesh stand-ins serve them (mesh_fakes.hpp).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_fakes.hpp"
#include "tf_fakes/http_server.hpp"

namespace tf_fakes {

struct JobHeartbeat {
  std::string job_id;
  std::optional<std::int64_t> progress_counter;
  std::string body;
  std::chrono::steady_clock::time_point received;
};

class FakeScheduler {
 public:
  explicit FakeScheduler(std::uint16_t port = 0);
  ~FakeScheduler();

  std::string base_url() const;
  std::uint16_t port() const;

  // Status of the heartbeat answers (default 200).
  void set_heartbeat_status(int status);
  // Hold each heartbeat answer this long (default none).
  void set_heartbeat_delay(std::chrono::milliseconds delay);
  // While held, heartbeats are recorded when they arrive and answered only once released (or at
  // the stand-in's end); tests use it to act while a heartbeat is out.
  void hold_heartbeats();
  void release_heartbeats();

  std::vector<JobHeartbeat> heartbeats() const;
  // The counters received for one job, in order of arrival.
  std::vector<std::int64_t> counters_for(std::string_view job_id) const;
  // Waits until at least count heartbeats have arrived for the job; false when the limit passed.
  bool wait_for_heartbeats(std::string_view job_id, std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::string heartbeats_json() const;

  std::vector<HttpRequest> requests() const;

  NodeDirectory& directory() { return directory_; }
  FakeEnrollment& enrollment() { return enrollment_; }

 private:
  HttpReply handle(const HttpRequest& req);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  int heartbeat_status_ = 200;
  std::chrono::milliseconds heartbeat_delay_{0};
  std::vector<JobHeartbeat> heartbeats_;
  Gate held_;
  NodeDirectory directory_;
  FakeEnrollment enrollment_{directory_};
  std::unique_ptr<HttpServer> server_;  // last: stops before the rest goes
};

}  // namespace tf_fakes
