#pragma once
#include <string_view>

namespace common {
// Names the calling thread (at most 15 bytes are kept).
void set_current_thread_name(std::string_view name);
}  // namespace common
