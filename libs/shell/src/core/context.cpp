/*
 * Builds the GeneratedContext the shell runs from, and parses strict dotted version strings.
 * build_context_on_thread runs the caller's describe function and the assembly on a new pthread
 * with context_thread_stack_size bytes of stack, waits for it, and turns a missing result,
 * including one lost to an exception, into a build_failed error.
 */
#include "tf/shell/context.hpp"

#include <pthread.h>

#include <cstring>
#include <vector>

#include "scripts.hpp"

namespace tf::shell {

// Accepts only MAJOR.MINOR.PATCH in decimal digits: "1.2", "1.02.3" and "1.2.3-rc" are all
// refused.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned long value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      // Each part must stay at or below 4294967295.
      if (value > 0xffffffffu) return std::nullopt;
      ++pos;
    }
    // An empty part, or a leading zero on a part longer than one digit, is refused; "0" alone is
    // allowed.
    if (pos == start || (pos - start > 1 && text[start] == '0')) return std::nullopt;
    *parts[i] = static_cast<unsigned>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return v;
}

GeneratedContext build_generated_context(AppDescription app) {
  return GeneratedContext{
      std::move(app.config),
      std::move(app.assets),
      app.default_window_icon,
      app.app_icon,
      std::move(app.package_info),
      std::move(app.authority),
      {std::string(scripts::global_api), std::string(scripts::autostart_api), std::string(scripts::store_api)},
  };
}

namespace {
struct ThreadJob {
  std::function<AppDescription()> describe;
  std::optional<GeneratedContext> context;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    // Exceptions are caught here because none may leave the thread's start function; a reset
    // context signals failure.
    job->context.emplace(build_generated_context(job->describe()));
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}
}  // namespace

Result<GeneratedContext, ContextThreadError> build_context_on_thread(std::function<AppDescription()> describe) {
  // The job lives on this stack; the join below keeps it alive while the thread uses it.
  ThreadJob job{std::move(describe), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_thread_stack_size);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error number instead of setting errno.
    return err(ContextThreadError{ContextThreadError::Kind::thread_not_started, std::strerror(rc)});
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    return err(ContextThreadError{ContextThreadError::Kind::build_failed, "the generated context could not be built"});
  }
  return std::move(*job.context);
}

}  // namespace tf::shell
