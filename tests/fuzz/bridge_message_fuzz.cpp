// A page's invoke message, as the bridge reads it before anything acts on it. A valid message's
// arguments can be written out again (the reply path does).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tf/shell/invoke_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = tf::shell::read_invoke_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message.valid()) return 0;
  const std::string text = tf::json::to_text(message.args);
  auto again = tf::json::parse(text);
  if (!again || *again != message.args) std::abort();
  return 0;
}
