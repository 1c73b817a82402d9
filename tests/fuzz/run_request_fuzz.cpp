// The run request reader on any body: it never crashes, refuses with 400 or 422 and one of the two
// texts (the job id's refusal is a 400 in the data errors' words), and a request it accepts reads
// back the same from its own JSON text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nightweave_core/agent/run_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nightweave_core::agent;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_run_request("application/json", body);
  if (!decoded) {
    const auto& r = decoded.error();
    const bool parse = r.status == 400 && r.message.starts_with("Failed to parse the request body as JSON: ");
    const bool data_error =
        r.status == 422 && r.message.starts_with("Failed to deserialize the JSON body into the target type: ");
    // A job id that would be no path segment of its own ("", "." or "..") is refused with 400 in
    // the data errors' words.
    const bool job_id_error =
        r.status == 400 && r.message.starts_with("Failed to deserialize the JSON body into the target type: job_id: ");
    if (!parse && !data_error && !job_id_error && r.status != 413) std::abort();
    return 0;
  }
  const std::string text = tf::json::to_json_text(*decoded);
  auto again = decode_run_request_body(text);
  if (!again || !(*again == *decoded)) std::abort();
  (void)run_request_to_value(*decoded);
  return 0;
}
