/*
 * Converts errors from the crypto, keystore, mesh, vane, auth and settings-store modules into
 * MeshError kinds, keeping each one's display text as the detail. display turns a kind into the
 * page's text in one of three ways: a fixed sentence, a fixed prefix followed by the detail, or
 * the detail alone.
 */
#include "mesh/errors.hpp"

#include "auth/errors.hpp"
#include "nightweave_core/crypto/sealing.hpp"
#include "nightweave_core/keystore/key_store.hpp"
#include "nightweave_core/mesh.hpp"
#include "nightweave_core/vane.hpp"
#include "state/errors.hpp"

namespace tallowfinch::mesh {

// Any crypto error becomes signing_key_unusable, with its display text copied into the detail.
MeshError::MeshError(nightweave_core::crypto::CryptoError error)
    : KindedError(Kind::signing_key_unusable, std::string(nightweave_core::crypto::display_text(error))) {}

MeshError::MeshError(const nightweave_core::keystore::KeyStoreError& error)
    : KindedError(Kind::keys_not_stored, error.display()) {}

MeshError::MeshError(nightweave_core::mesh::MeshGuardError error)
    : KindedError(Kind::node_list, std::string(nightweave_core::mesh::display_text(error))) {}

MeshError::MeshError(const nightweave_core::vane::VaneError& error)
    : KindedError(Kind::registration_failed, error.display()) {}

// Every auth error counts as a session that could not be refreshed, and every store error on the
// next line as settings not saved.
MeshError::MeshError(const auth::AuthError& error) : KindedError(Kind::session_not_refreshed, error.display()) {}

MeshError::MeshError(const state::StoreError& error) : KindedError(Kind::settings_not_saved, error.display()) {}

std::string MeshError::display() const {
  switch (kind_) {
    case Kind::contribute_unavailable: return "Contributing idle compute is not available in this version.";
    case Kind::sign_in_required: return "please sign in first";
    case Kind::consent_required: return "donor consent required before joining mesh";
    // The prefixed kinds append the detail. For example, consent_revoked_during with the detail
    // "join" shows "consent was revoked during the join".
    case Kind::keys_not_ready_to_enroll: return "node keys not available yet, cannot enroll: " + detail_;
    case Kind::keys_not_ready: return "node keys not available yet: " + detail_;
    case Kind::missing_node_id: return "missing node_id";
    case Kind::consent_revoked_during: return "consent was revoked during the " + detail_;
    case Kind::left_during: return "the node left the mesh during the " + detail_;
    case Kind::node_mismatch: return "mesh guard: node mismatch";
    case Kind::keystore_thread_not_started: return "the keystore read thread could not be started: " + detail_;
    case Kind::keys_not_stored:
    case Kind::signing_key_unusable:
    case Kind::registration_failed:
    case Kind::session_not_refreshed:
    case Kind::enrollment_failed:
    case Kind::agent_not_started:
    case Kind::autostart_failed:
    case Kind::settings_not_saved:
    case Kind::node_list:
    // These kinds come from other modules' errors or carry their own message, so the detail is
    // shown as it is.
    case Kind::join_interrupted: return detail_;
  }
  // Reached only for a kind value outside the listed cases, which also shows the detail.
  return detail_;
}

}  // namespace tallowfinch::mesh
