/*
 * Asks the kernel for huge pages in the aligned 2 MiB blocks wholly inside a buffer, ignoring
 * failure.
 */
#include "common/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace common {

void prefer_huge_pages(const void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    // 4 MiB starting at 1 MiB leaves only 2 to 4 MiB.
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace common
