#include "tf/platform/open_url.hpp"

#include <gio/gio.h>

#include "tf/platform/glib_ptr.hpp"

namespace tf::platform {

Status<std::string> open_url(std::string_view url) {
  const std::string text(url);
  GError* raw = nullptr;
  // A fresh launch context each time, so the launched program gets this process's environment.
  GRef<GAppLaunchContext> context(g_app_launch_context_new());
  const bool launched = g_app_info_launch_default_for_uri(text.c_str(), context.get(), &raw);
  GErrorPtr error(raw);
  if (launched) return Unit{};
  return err(std::string(error && error->message ? error->message : "no handler could be started"));
}

}  // namespace tf::platform
