#pragma once
// The node's membership failures, each with its fixed text: the join, the leave, the mesh view,
// the consent changes and the node worker's start fail with one, and the node commands hand it to
// the page. A failure of a lower layer (the key store, the registration, the enrollment, the agent
// server, the settings store, the node list) is carried as its own text in the detail.

#include <exception>
#include <string>

#include "tf/kinded_error.hpp"
#include "tf/result.hpp"

namespace nightweave_core::crypto {
enum class CryptoError;
}
namespace nightweave_core::keystore {
struct KeyStoreError;
}
namespace nightweave_core::mesh {
enum class MeshGuardError;
}
namespace nightweave_core::vane {
struct VaneError;
}
namespace tallowfinch::auth {
class AuthError;
}
namespace tallowfinch::state {
class StoreError;
}

namespace tallowfinch::mesh {

enum class MeshErrorKind {
  contribute_unavailable,       // "Contributing idle compute is not available in this version."
  sign_in_required,             // "please sign in first"
  consent_required,             // "donor consent required before joining mesh"
  keys_not_ready_to_enroll,     // "node keys not available yet, cannot enroll: {keystore status JSON}"
  keys_not_ready,               // "node keys not available yet: {keystore status JSON}"
  missing_node_id,              // "missing node_id"
  keys_not_stored,              // the key store's text
  signing_key_unusable,         // the node keys' text
  registration_failed,          // the registration's text ("registration rejected: status N Reason: …", "http: …")
  session_not_refreshed,        // the session refresh's text
  enrollment_failed,            // the enrollment's text
  agent_not_started,            // the agent server's start failure, as worded for the user
  consent_revoked_during,       // "consent was revoked during the {flow}"
  left_during,                  // "the node left the mesh during the {flow}"
  autostart_failed,             // start at login's text
  settings_not_saved,           // the settings store's text
  node_list,                    // the node list's text ("node not found", "mesh response invalid")
  node_mismatch,                // "mesh guard: node mismatch"
  join_interrupted,             // what the join (or a leave) threw, as it was given
  keystore_thread_not_started,  // "the keystore read thread could not be started: {reason}"
};

class MeshError : public tf::KindedError<MeshErrorKind> {
 public:
  using KindedError::KindedError;
  // A lower layer's failure, with the kind it has wherever the membership flows meet it.
  explicit MeshError(nightweave_core::crypto::CryptoError error);
  explicit MeshError(const nightweave_core::keystore::KeyStoreError& error);
  explicit MeshError(nightweave_core::mesh::MeshGuardError error);
  explicit MeshError(const nightweave_core::vane::VaneError& error);
  explicit MeshError(const auth::AuthError& error);
  explicit MeshError(const state::StoreError& error);

  std::string display() const;
};

// Runs a step of a membership flow (a join, a leave's steps) and gives its result; what it throws
// becomes join_interrupted with the exception's text, or `otherwise` for anything else thrown.
template <class Step>
auto interrupted_as_error(Step step, const char* otherwise) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return tf::err(MeshError(MeshErrorKind::join_interrupted, e.what()));
  } catch (...) {
    return tf::err(MeshError(MeshErrorKind::join_interrupted, otherwise));
  }
}

}  // namespace tallowfinch::mesh
