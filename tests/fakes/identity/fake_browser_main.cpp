// A stand-in web browser, registered as the default handler of https in sign-in tests:
//   tf_fake_browser LOG URL
// with the mode taken from TF_FAKE_BROWSER_MODE (default follow):
// follow  load URL (the provider's authorize page), follow its redirect to the loopback
//         callback and write "STATUS\nBODY" of the callback page to LOG
// noisy   as follow, but first open an idle connection to the callback port (a preconnect) and
//         ask it for /favicon.ico, as real browsers do
// ignore  write the URL to LOG and do nothing (a user who never signs in)

#include <cstdlib>
#include <string>

#include "tf/atomic_file.hpp"
#include "tf/http.hpp"
#include "tf/testing/loopback.hpp"

namespace {

// Whole, so that a test polling the log never reads half of it.
void write_log(const std::string& path, const std::string& text) { (void)tf::replace_file_atomically(path, text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* mode_var = std::getenv("TF_FAKE_BROWSER_MODE");
  const std::string log = argv[1], url = argv[2], mode = mode_var && *mode_var ? mode_var : "follow";
  if (mode == "ignore") {
    write_log(log, url);
    return 0;
  }
  tf::http::Request authorize;
  authorize.url = url;
  authorize.timeout = std::chrono::seconds(20);
  auto page = tf::http::send(authorize);
  if (!page) {
    write_log(log, "authorize failed: " + page.error().message);
    return 1;
  }
  const std::string* location = page->header("Location");
  if (page->status != 302 || !location) {
    write_log(log, "authorize answered " + std::to_string(page->status) + "\n" + page->body);
    return 1;
  }
  tf::UniqueFd idle;
  if (mode == "noisy") {
    const std::size_t colon = location->find(':', 7), slash = location->find('/', 7);
    const int port = std::stoi(location->substr(colon + 1, slash - colon - 1));
    idle = tf::testing::connect_loopback(static_cast<std::uint16_t>(port));
    tf::http::Request favicon;
    favicon.url = location->substr(0, slash) + "/favicon.ico";
    favicon.timeout = std::chrono::seconds(20);
    auto icon = tf::http::send(favicon);
    if (!icon || icon->status != 404) {
      write_log(log, "favicon was not answered 404");
      return 1;
    }
  }
  tf::http::Request callback;
  callback.url = *location;
  callback.timeout = std::chrono::seconds(20);
  auto done = tf::http::send(callback);
  idle.reset();
  if (!done) {
    write_log(log, "callback failed: " + done.error().message);
    return 1;
  }
  const std::string* type = done->header("Content-Type");
  write_log(log, std::to_string(done->status) + "\n" + (type ? *type : std::string()) + "\n" + done->body);
  return 0;
}
