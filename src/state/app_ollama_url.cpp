/*
 * Keeps one process-wide URL behind a mutex: the first set wins and later sets return false, while
 * readers get a copy or the default.
 */
#include "state/app_ollama_url.hpp"

#include <mutex>

namespace tallowfinch::state {
namespace {
std::mutex g_mutex;
std::optional<std::string> g_url;
}  // namespace

bool set_app_ollama_url(std::string url) {
  std::lock_guard lock(g_mutex);
  if (g_url) return false;
  g_url = std::move(url);
  return true;
}

std::optional<std::string> app_ollama_url() {
  std::lock_guard lock(g_mutex);
  return g_url;
}

std::string ollama_base_url() { return app_ollama_url().value_or(kDefaultOllamaUrl); }

}  // namespace tallowfinch::state
