/*
 * Names the calling thread through pthread_setname_np, passing at most the first 15 bytes of the
 * name.
 */
#include "main/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace tallowfinch {
void set_current_thread_name(std::string_view name) {
  std::string os_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
}
}  // namespace tallowfinch
