/*
 * Counts the CPUs the calling thread may run on, falling back to the hardware count, and returns
 * at least 1.
 */
#include "common/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace common {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace common
