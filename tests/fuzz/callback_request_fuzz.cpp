// What a browser (or anything else on the loopback) sends to the sign-in callback listener: the
// request line, its target and the code and state in its query.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/login_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tallowfinch::auth;
  const std::string line = first_request_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (line.find('\n') != std::string::npos) std::abort();
  (void)request_target(line);
  if (auto query = parse_callback_query(line)) (void)state_matches(query->state, query->state);
  return 0;
}
