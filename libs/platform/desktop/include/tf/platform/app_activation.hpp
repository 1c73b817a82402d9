#pragma once
// Bringing the running copy to the front: the first copy owns its application id on the session
// bus and answers the standard application interface (org.freedesktop.Application); a second
// copy asks it to activate and ends. Without a session bus neither side does anything.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tf::platform {

// "/com/example/App" for "com.example.App" ('.' becomes '/', '-' becomes '_').
std::string application_object_path(std::string_view app_id);

// The first copy's side. Owns the name and calls on_activate for each Activate, Open or
// ActivateAction call, on the main context of the thread that created it (the event loop).
class ActivationService {
 public:
  ~ActivationService();
  ActivationService(const ActivationService&) = delete;
  ActivationService& operator=(const ActivationService&) = delete;

  // Empty when there is no session bus or the name cannot be owned; the reason is logged.
  static std::unique_ptr<ActivationService> start(std::string app_id, std::function<void()> on_activate);

  struct Impl;

 private:
  explicit ActivationService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The second copy's side: asks the owner of app_id to activate, waiting at most timeout_ms for
// the answer. False on any failure (no bus, no owner, no answer); callers ignore it.
bool request_activation(std::string_view app_id, int timeout_ms = 5000);

}  // namespace tf::platform
