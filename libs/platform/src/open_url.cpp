#include "tf/platform/open_url.hpp"

#include <gio/gio.h>

#include <memory>

namespace tf::platform {

Status<std::string> open_url(std::string_view url) {
  const std::string text(url);
  GError* raw = nullptr;
  // A fresh launch context each time, so the launched program gets this process's environment.
  std::unique_ptr<GAppLaunchContext, decltype(&g_object_unref)> context(g_app_launch_context_new(), g_object_unref);
  if (g_app_info_launch_default_for_uri(text.c_str(), context.get(), &raw)) return Unit{};
  std::string message = raw && raw->message ? raw->message : "no handler could be started";
  if (raw) g_error_free(raw);
  return err(std::move(message));
}

}  // namespace tf::platform
