#include "tf/platform/thread_name.hpp"

#include <pthread.h>

namespace tf::platform {

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t limit = 15;
  if (name.size() <= limit) return std::string(name);
  std::size_t cut = limit;
  // Step back over continuation bytes so a multi-byte character is not split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  std::string shortened = os_thread_name(name);
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace tf::platform
