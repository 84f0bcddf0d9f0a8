#pragma once
// For tests that show a hostile peer cannot exhaust memory: caps this process's address space.
#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace mcp::testing {

// Lets this process grow by at most `bytes` beyond its address space now; false when it cannot.
// Meant for a death test's child, which then runs out of memory instead of the machine.
inline bool limit_growth(std::size_t bytes) {
    std::size_t now = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) now = std::stoull(line.substr(7)) * 1024;
    }
    if (now == 0) return false;
    const rlimit limit{now + bytes, now + bytes};
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace mcp::testing
