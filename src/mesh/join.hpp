#pragma once
// Joining the mesh: consent and sign-in checked, the node keys stored, the host assessed, the node
// registered with the control plane (one session refresh and retry on an authorisation refusal),
// the agent server started, the node enrolled with the scheduler, the membership written into the
// settings and saved, start at login turned on, and the agent kept as the node worker. A node that
// has joined already only gets its node worker started.
//
// One join runs at a time: a call made while one runs waits for it and answers its result.

#include <memory>
#include <string>

#include "mesh/membership_deps.hpp"
#include "tf/result.hpp"

namespace tallowfinch::core {
class AppHandle;
}
namespace tallowfinch::state {
struct AppState;
struct RuntimeSlots;
}  // namespace tallowfinch::state

namespace tallowfinch::mesh {

inline constexpr std::string_view kPleaseSignIn = "please sign in first";
inline constexpr std::string_view kConsentRequired = "donor consent required before joining mesh";
inline constexpr std::string_view kProductName = "tallowfinch";

// Shares one run among the callers that arrive while it is under way.
class JoinGate {
 public:
  tf::Result<std::string, std::string> run(const std::function<tf::Result<std::string, std::string>()>& join);

 private:
  std::mutex mutex_;
  std::shared_future<tf::Result<std::string, std::string>> running_;
  bool busy_ = false;
};

// The whole join; the node id or the error text. Switch off: the fixed unavailable text, and
// nothing is read or changed.
tf::Result<std::string, std::string> join_mesh(core::AppHandle& app, state::RuntimeSlots& slots,
                                               state::AppState& state, const MembershipDeps& deps);

// The process's gate, shared by every auto_join_mesh.
JoinGate& process_join_gate();

// join_mesh through the gate, so that overlapping calls share one run.
tf::Result<std::string, std::string> join_mesh_once(JoinGate& gate, core::AppHandle& app, state::RuntimeSlots& slots,
                                                    state::AppState& state, const MembershipDeps& deps);

}  // namespace tallowfinch::mesh
