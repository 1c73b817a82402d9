// The loopback callback listener on real sockets at the fixed sign-in ports (run inside a
// private network namespace).

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include "auth/callback_listener.hpp"
#include "tf/testing/loopback.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tallowfinch::auth;
using tf::testing::connect_loopback;
using tf::testing::send_and_receive;

// The state value every listener in this file is told to expect; each case's query state is
// compared against it as it stands.
const std::string kState = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5";

// Binding a one-element port list succeeds only when that port can be bound, so this reports
// whether the listener of an earlier case has let go of it.
bool port_is_free(std::uint16_t port) {
  const std::uint16_t one[] = {port};
  return CallbackListener::bind_first_free(one).ok();
}

// A minimal HTTP/1.1 GET whose header block ends in the blank line; the Host header always names
// port 8902, whatever the target.
std::string request_for(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8902\r\nUser-Agent: test\r\n\r\n";
}

// The listener's result paired with the raw bytes the client read back, so a case can check both
// sides of one exchange.
struct Served {
  tf::Result<std::string, AuthError> outcome;
  std::string reply;
};

// The listener serves on its own thread while this thread plays the browser; the lambda holds the
// listener by reference, which holds because waiting.get() returns before the listener goes out of
// scope.
Served serve_one(const std::string& target, CallbackLimits limits = {}) {
  auto listener = CallbackListener::bind_first_free(kLoginPorts);
  EXPECT_TRUE(listener.ok());
  EXPECT_EQ(listener->port(), 8902);
  auto waiting = std::async(std::launch::async, [&] { return listener->serve(kState, limits); });
  std::string reply = send_and_receive(8902, request_for(target));
  return {waiting.get(), reply};
}

// Built with the same helper the listener uses, so a case compares whole replies, headers
// included.
const std::string kSuccessReply = callback_reply(kSuccessPage);
const std::string kFailureReply = callback_reply(kFailurePage);

TEST(CallbackListener, CallbackTable) {
  // Index 5 becomes 'b' if it was 'a' and 'a' otherwise, so wrong always differs from kState in
  // exactly that one character.
  std::string wrong = kState;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  struct Case {
    std::string target;
    std::optional<std::string> code;  // none: failure
    std::string error;
  };
  // Percent escapes decode in either case (%2B to +, %2f to /, %3D to =), a literal + stays a
  // plus, and a repeated code takes the last one. A state with one extra character still
  // mismatches, a missing code or state is malformed, and so is a stray %FF in an unrelated
  // parameter.
  const Case cases[] = {
      {"/callback?code=abc&state=" + kState, "abc", ""},
      {"/callback?state=" + kState + "&code=a%2Bb%2f%3D", "a+b/=", ""},
      {"/callback?code=a+b&state=" + kState, "a+b", ""},
      {"/callback?code=1&code=2&state=" + kState, "2", ""},
      {"/callback?code=abc&state=" + wrong, std::nullopt, "state mismatch on OAuth callback"},
      {"/callback?code=abc&state=" + kState + "x", std::nullopt, "state mismatch on OAuth callback"},
      {"/callback?code=abc", std::nullopt, "malformed OAuth callback"},
      {"/callback?state=" + kState, std::nullopt, "malformed OAuth callback"},
      {"/callback", std::nullopt, "malformed OAuth callback"},
      {"/callback?code=abc&state=" + kState + "&x=%FF", std::nullopt, "malformed OAuth callback"},
  };
  for (const auto& c : cases) {
    Served s = serve_one(c.target);
    if (c.code) {
      ASSERT_TRUE(s.outcome.ok()) << c.target << ": " << s.outcome.error().display();
      EXPECT_EQ(s.outcome.value(), *c.code) << c.target;
      EXPECT_EQ(s.reply, kSuccessReply) << c.target;
    } else {
      ASSERT_FALSE(s.outcome.ok()) << c.target;
      EXPECT_EQ(s.outcome.error().display(), c.error) << c.target;
      EXPECT_EQ(s.reply, kFailureReply) << c.target;
    }
    // Each case must leave 8902 free, or the next serve_one would bind a later port and fail its
    // port check.
    EXPECT_TRUE(port_is_free(8902)) << c.target;
  }
}

// A short read limit lets the listener drop a connection that never sends, so the test need not
// wait long for that connection to close.
TEST(CallbackListener, PreconnectAndFaviconDoNotEndTheSignIn) {
  auto listener = CallbackListener::bind_first_free(kLoginPorts);
  ASSERT_TRUE(listener.ok());
  CallbackLimits limits;
  limits.read_limit = 200ms;
  auto waiting = std::async(std::launch::async, [&] { return listener->serve(kState, limits); });

  // Kept open in this scope, so the listener has to give up on it by itself.
  tf::UniqueFd silent = connect_loopback(8902);  // a preconnect that never sends anything
  ASSERT_TRUE(silent.valid());
  connect_loopback(8902).close();  // one that closes without a word
  // A request for another path gets an empty 404, and the sign-in goes on waiting.
  EXPECT_EQ(send_and_receive(8902, request_for("/favicon.ico")),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The silent connection is closed by the listener after its read limit.
  char byte;
  // recv returning 0 is end of stream: the listener closed this connection.
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);

  // Only this callback ends serve, after the three connections that came before it.
  EXPECT_EQ(send_and_receive(8902, request_for("/callback?code=real&state=" + kState)), kSuccessReply);
  auto outcome = waiting.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  EXPECT_EQ(outcome.value(), "real");
  EXPECT_TRUE(port_is_free(8902));
}

// The bound is far shorter than the read limit, so the overall bound, not the per-connection
// limit, is what ends the wait here.
TEST(CallbackListener, BoundEndsTheWaitAndFreesThePort) {
  auto listener = CallbackListener::bind_first_free(kLoginPorts);
  ASSERT_TRUE(listener.ok());
  CallbackLimits limits;
  limits.bound = 400ms;
  limits.read_limit = 10s;
  auto waiting = std::async(std::launch::async, [&] { return listener->serve(kState, limits); });
  tf::UniqueFd silent = connect_loopback(8902);  // holds a connection open past the bound
  auto outcome = waiting.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().display(), "login timed out (no redirect within 5 minutes)");
  char byte;
  // The connection still held open is closed as well, and the port can be bound again.
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);  // its connection went with the listener
  EXPECT_TRUE(port_is_free(8902));
}

// holder, next and third all stay alive to the end, so each later call finds one more port busy
// until none of the listed ports is left.
TEST(CallbackListener, BusyPortsAreSkipped) {
  const std::uint16_t first[] = {8902};
  auto holder = CallbackListener::bind_first_free(first);
  ASSERT_TRUE(holder.ok());
  auto next = CallbackListener::bind_first_free(kLoginPorts);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->port(), 8903);
  auto third = CallbackListener::bind_first_free(kLoginPorts);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->port(), 8904);
  auto none = CallbackListener::bind_first_free(kLoginPorts);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(),
            "all login ports busy [8902, 8903, 8904] \xE2\x80\x94 close other tallowFinch windows and retry");
}

}  // namespace
