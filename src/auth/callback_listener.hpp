#pragma once
// The loopback listener that receives the browser's redirect after sign-in.
//
// It keeps accepting until a request for "/callback" arrives or the bound passes: a connection
// that sends nothing within the read limit is closed, and a request for any other path (a
// favicon) is answered "404 Not Found"; neither ends the wait. A request for "/callback" ends it
// with the code, a malformed callback or a state mismatch, after the browser has been sent the
// success or the failure page. The port is released when serve returns, whatever the outcome.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "auth/errors.hpp"
#include "tf/result.hpp"

namespace tallowfinch::auth {

inline constexpr std::uint16_t kLoginPorts[] = {8902, 8903, 8904};

inline constexpr std::string_view kSuccessPage =
    "<html><body style=\"font-family:system-ui;padding:3rem;text-align:center\"><h2>Signed in to tallowFinch</h2>"
    "<p>You can close this tab and return to the app.</p></body></html>";
inline constexpr std::string_view kFailurePage =
    "<html><body style=\"font-family:system-ui;padding:3rem;text-align:center\"><h2>Login failed</h2>"
    "<p>State mismatch \xE2\x80\x94 close this tab and try again.</p></body></html>";

struct CallbackLimits {
  std::chrono::milliseconds bound{std::chrono::seconds(300)};      // the whole wait
  std::chrono::milliseconds read_limit{std::chrono::seconds(10)};  // per connection, for its request
  std::size_t max_open_connections = 16;
};

// "HTTP/1.1 200 OK" with the page, its length, "text/html; charset=utf-8" and "Connection: close".
std::string callback_reply(std::string_view page);

class CallbackListener {
 public:
  // Binds 127.0.0.1 on the first of the ports that can be bound; when none can, login_ports_busy
  // with the ports tried ("8902, 8903, 8904").
  static tf::Result<CallbackListener, AuthError> bind_first_free(std::span<const std::uint16_t> ports);

  CallbackListener(CallbackListener&&) noexcept;
  CallbackListener& operator=(CallbackListener&&) noexcept;
  ~CallbackListener();

  std::uint16_t port() const;

  // Waits for the callback (see above) and closes the listener: the code, or callback_malformed,
  // state_mismatch, login_timed_out (the bound passed) or callback_not_accepted. Call once.
  tf::Result<std::string, AuthError> serve(std::string_view expected_state, const CallbackLimits& limits);

 private:
  struct Impl;
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  tf::Result<std::string, AuthError> run_wait(std::string_view expected_state, const CallbackLimits& limits);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowfinch::auth
