#include "tf/shell/context.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include "internal.hpp"
#include "scripts.hpp"

namespace tf::shell {
namespace {

// The 512x512 window icon: a rounded square with a warm vertical gradient and a pale disc,
// transparent outside the rounded corners. Computed once and then only referred to.
const std::vector<std::uint8_t>& icon_pixels() {
  static const std::vector<std::uint8_t> pixels = [] {
    constexpr int size = 512;
    constexpr double radius = 96.0;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        double cx = std::clamp(static_cast<double>(x) + 0.5, radius, size - radius);
        double cy = std::clamp(static_cast<double>(y) + 0.5, radius, size - radius);
        double dist = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        double alpha = std::clamp(radius - dist + 0.5, 0.0, 1.0);
        double t = static_cast<double>(y) / (size - 1);
        double r = 232 - 60 * t, g = 150 - 70 * t, b = 60 + 40 * t;
        double disc = std::hypot(x - 256.0, y - 236.0);
        if (disc < 120) {
          double k = std::clamp(120 - disc, 0.0, 1.0);
          r += (250 - r) * k;
          g += (240 - g) * k;
          b += (220 - b) * k;
        }
        std::uint8_t* p = &out[(static_cast<std::size_t>(y) * size + x) * 4];
        p[0] = static_cast<std::uint8_t>(r);
        p[1] = static_cast<std::uint8_t>(g);
        p[2] = static_cast<std::uint8_t>(b);
        p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
      }
    }
    return out;
  }();
  return pixels;
}

[[noreturn]] void build_defect(const char* what) {
  throw std::runtime_error(what);
}

}  // namespace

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
      if (value > 0xffffffffu) return std::nullopt;
      ++pos;
    }
    if (pos == start || (pos - start > 1 && text[start] == '0')) return std::nullopt;
    *parts[i] = static_cast<unsigned>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return v;
}

GeneratedContext build_generated_context(EmbeddedAssets assets) {
  ShellConfig config;
  config.windows.push_back(WindowConfig{});

  PackageInfo package;
  package.name = "tallowFinch";
  auto version = parse_semantic_version("0.1.0");
  if (!version) build_defect("built-in version does not parse");
  package.version = *version;
  package.description = "tallowFinch cockpit - the native shell for the live campaign board app";
  package.crate_name = "tallowfinch-cockpit";

  const auto& pixels = icon_pixels();
  Icon icon{std::span<const std::uint8_t>(pixels.data(), pixels.size()), 512, 512};

  return GeneratedContext{
      std::move(config),
      std::move(assets),
      icon,
      std::nullopt,
      std::move(package),
      detail::build_authority_checked(),
      {std::string(scripts::global_api), std::string(scripts::autostart_api), std::string(scripts::store_api)},
  };
}

GeneratedContext generated_context_thread(EmbeddedAssets assets) { return build_generated_context(std::move(assets)); }

namespace {
struct ThreadJob {
  EmbeddedAssets assets;
  std::optional<GeneratedContext> context;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->context.emplace(generated_context_thread(std::move(job->assets)));
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}
}  // namespace

Result<GeneratedContext, ContextThreadError> build_context_on_thread(EmbeddedAssets assets) {
  ThreadJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_thread_stack_size);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return err(ContextThreadError{ContextThreadError::Kind::thread_not_started, std::strerror(rc)});
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    return err(ContextThreadError{ContextThreadError::Kind::build_failed, "the generated context could not be built"});
  }
  return std::move(*job.context);
}

}  // namespace tf::shell
