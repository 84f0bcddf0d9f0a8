/*
 * Names the calling thread, cut to 15 bytes because Linux allows 16 with the terminator.
 */
#include "common/thread_name.hpp"

#include <pthread.h>
#include <string>

namespace common {
void set_current_thread_name(std::string_view name) {
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}
}  // namespace common
