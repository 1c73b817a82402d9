// The sandbox's fixed error texts.

#include "nightweave_core/sandbox/traits.hpp"

namespace nightweave_core::sandbox::traits {

// Builds the text from kind; only the cap, unavailable and command kinds append detail.
std::string SandboxError::display() const {
  switch (kind) {
    case Kind::EgressBlocked: return "egress blocked";
    case Kind::ResourceCapExceeded: return "resource cap exceeded: " + detail;
    case Kind::Unavailable: return "sandbox unavailable: " + detail;
    case Kind::CommandFailed: return "command failed: " + detail;
    case Kind::OutOfMemory: return "sandbox out of memory";
  }
  // Reached only for a kind outside the five cases, giving an empty text.
  return {};
}

}  // namespace nightweave_core::sandbox::traits
