#pragma once
#include <string_view>

namespace tallowfinch {
// Names the calling thread. Linux allows 15 characters; a longer name is shortened for the
// operating system only (log lines keep the full name).
void set_current_thread_name(std::string_view name);
}  // namespace tallowfinch
