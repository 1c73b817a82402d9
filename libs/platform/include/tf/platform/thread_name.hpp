#pragma once
// Thread names. Linux keeps at most 15 bytes of a thread's name; longer names are shortened for
// the operating system only (cut at a character boundary), and callers keep the full name for
// their own log lines.

#include <string>
#include <string_view>

namespace tf::platform {

// The name as the system will hold it: at most 15 bytes, never splitting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// Names the calling thread (shortened as above). Failures are ignored.
void set_current_thread_name(std::string_view name);

}  // namespace tf::platform
