#pragma once
// Stand-ins for the mesh's services, for tests in the test's own process on the loopback
// interface:
//   FakeControlPlane  "/v1/nodes/register": checks that the body is compact with every object's
//                     keys in ascending order, that the keys and signature have their lengths,
//                     and verifies the Ed25519 signature over identity_jwt + canonical profile.
//                     Replies can be scripted (401 once, 403, 500, malformed bodies).
//   NodeDirectory     "/v1/nodes" (the node list) and "/v1/nodes/{id}/heartbeat" (the signed node
//                     heartbeat, its id percent-decoded and its signature checked against the
//                     node's enrolled key); either can be held at a gate.
//   FakeEnrollment    "/v1/nodes/enroll": checks the body's members and their order, answers a
//                     node id and accepted, or a scripted reply; an accepted node joins the
//                     directory.
// The stand-in scheduler (tf_fakes/scheduler.hpp) serves enrollment and the directory beside the
// job heartbeats.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tf/json.hpp"
#include "tf_fakes/http_server.hpp"

namespace tf_fakes {

// What a stand-in that checks the bodies it receives keeps beside its record: the replies scripted
// in place of the checks, and why the last body was refused. Its owner's lock guards it.
struct RequestChecks {
  std::deque<HttpReply> scripted;
  std::string last_refusal;

  // The next scripted reply, taken off the queue; none when nothing is scripted.
  std::optional<HttpReply> next_scripted();
  // 400 with {"error": why}, kept as the last refusal.
  HttpReply refuse(std::string why);
};

// One registration the control plane accepted.
struct Registration {
  std::string identity_jwt;
  std::string product;
  std::string ed25519_public_key;
  tf::json::Value hardware_profile;
};

class FakeControlPlane {
 public:
  explicit FakeControlPlane(std::uint16_t port = 0);
  std::string base_url() const { return server_.base_url(); }
  std::uint16_t port() const { return server_.port(); }

  // The scheduler URL the answers name (also as config.scheduler_url).
  void set_scheduler_url(std::string url);
  // The next registrations are answered with these replies, in order, instead of checking.
  void script(HttpReply reply);
  // Registrations carrying this identity token get 401 "identity token expired".
  void reject_identity_token(std::string token);
  // While closed, a registration waits unanswered at this gate (at most its 30 s) until it opens;
  // open at first.
  Gate& registration_gate() { return registration_gate_; }

  std::vector<Registration> registrations() const;
  // Why the last refused body was refused ("" when none was): key order, lengths, signature.
  std::string last_refusal() const;
  std::vector<HttpRequest> requests() const { return server_.requests(); }

 private:
  HttpReply handle(const HttpRequest& r);
  HttpReply register_node(const HttpRequest& r);

  mutable std::mutex mutex_;
  std::string scheduler_url_;
  RequestChecks checks_;
  std::vector<std::string> rejected_tokens_;
  std::vector<Registration> registrations_;
  int counter_ = 0;
  Gate registration_gate_;
  HttpServer server_;  // last: stops before the state above goes
};

// One heartbeat the directory received with a valid signature.
struct ReceivedNodeHeartbeat {
  std::string node_id;
  std::string state;
  std::string timestamp;
};

class NodeDirectory {
 public:
  // Adds (or replaces) a node: its Ed25519 public key (raw bytes) and its list entry.
  void add(const std::string& node_id, std::vector<std::uint8_t> sign_public, tf::json::Value entry);
  // Every heartbeat is answered with this status (0: check and answer 200 or the refusal).
  void set_heartbeat_status(int status);
  // "/v1/nodes" answers this status and body as it stands (none: 200 and the entries as a JSON array).
  void set_list_body(std::optional<std::string> body, int status = 200);
  // While closed, a node heartbeat waits unanswered at this gate (at most its 30 s) until it opens,
  // before it is checked or recorded; open at first.
  Gate& heartbeat_gate() { return heartbeat_gate_; }
  // While closed, a node list request waits unanswered at this gate (at most its 30 s) until it
  // opens, as with a slow service; open at first.
  Gate& list_gate() { return list_gate_; }

  std::vector<ReceivedNodeHeartbeat> heartbeats() const;
  // Heartbeats refused for a bad signature or an unknown node.
  int refused_heartbeats() const;

  // Answers the directory's routes; none for any other request.
  std::optional<HttpReply> handle(const HttpRequest& r);

 private:
  struct Node {
    std::vector<std::uint8_t> sign_public;
    tf::json::Value entry;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Node> nodes_;
  std::vector<std::string> order_;
  int heartbeat_status_ = 0;
  std::optional<std::string> list_body_;
  int list_status_ = 200;
  std::vector<ReceivedNodeHeartbeat> heartbeats_;
  int refused_ = 0;
  Gate heartbeat_gate_;
  Gate list_gate_;
};

// One enrollment the scheduler accepted, as parsed from its body.
struct Enrollment {
  std::string node_id;
  tf::json::Value body;
};

class FakeEnrollment {
 public:
  explicit FakeEnrollment(NodeDirectory& directory) : directory_(directory) {}
  // The node id the next accepted enrollment gets (default "node-1", "node-2", ...).
  void set_next_node_id(std::string id);
  // The next enrollments are answered with these replies, in order, instead of checking.
  void script(HttpReply reply);

  std::vector<Enrollment> enrollments() const;
  std::string last_refusal() const;

  std::optional<HttpReply> handle(const HttpRequest& r);

 private:
  HttpReply enroll(const HttpRequest& r);

  NodeDirectory& directory_;
  mutable std::mutex mutex_;
  std::optional<std::string> next_id_;
  RequestChecks checks_;
  std::vector<Enrollment> enrollments_;
  int counter_ = 0;
};

// Checks an Ed25519 signature with libsodium; false for keys or signatures of the wrong length.
bool verify_ed25519(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                    std::string_view message);

}  // namespace tf_fakes
