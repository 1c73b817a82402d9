#pragma once
// The sandbox for this platform, and the word count that its context limit and the executor's
// token counts share.

#include <cstddef>
#include <memory>
#include <string_view>

#include "nightweave_core/sandbox/traits.hpp"

namespace nightweave_core::sandbox {

using traits::SandboxCaps;

// A new sandbox holding the caps.
std::shared_ptr<traits::JobSandbox> platform_sandbox(SandboxCaps caps);

// The default caps, aimed at the model runtime with this base URL: ollama_addr becomes the
// URL's host and port ("http://127.0.0.1:41234/" -> "127.0.0.1:41234"). The application's own
// runtime listens on a free port, so the fixed default address would miss it.
SandboxCaps caps_for_runtime(std::string_view ollama_url);

// The number of non-empty runs of characters between Unicode white space.
std::size_t word_count(std::string_view text);

}  // namespace nightweave_core::sandbox
