#pragma once
// `APP_OLLAMA_URL`: the base URL of the app-owned model runtime, set at most once at start-up
// when this launch starts the stack itself.

#include <optional>
#include <string>

namespace tallowfinch::state {

inline constexpr const char* kDefaultOllamaUrl = "http://127.0.0.1:11434";

// Sets the value; a later call is ignored. Returns whether this call set it.
bool set_app_ollama_url(std::string url);
std::optional<std::string> app_ollama_url();
// The value when set, else "http://127.0.0.1:11434".
std::string ollama_base_url();

}  // namespace tallowfinch::state
