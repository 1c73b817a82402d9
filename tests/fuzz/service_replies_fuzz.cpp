// Bodies from the identity services and the mesh services: the session and token replies, the
// registration and enrollment replies and the node list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/identity.hpp"
#include "nightweave_core/enrollment.hpp"
#include "nightweave_core/mesh.hpp"
#include "nightweave_core/vane.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)tallowfinch::auth::read_tarnid_session(body);
  (void)tallowfinch::auth::read_token_response(body);
  (void)tallowfinch::auth::read_refreshed_tokens(body);
  (void)nightweave_core::vane::read_register_response(body);
  (void)nightweave_core::enrollment::read_enroll_response(body);
  (void)nightweave_core::mesh::read_node_list(body);
  return 0;
}
