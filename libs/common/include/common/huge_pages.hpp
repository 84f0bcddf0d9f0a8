#pragma once
#include <cstddef>

namespace common {
// Advises the kernel to back the 2 MiB-aligned interior of [data, data + size) with huge pages.
// Meant for a large buffer about to be filled: its filling then takes a few page faults instead of
// one per 4 KiB, which costs more than the writing itself. Advice only; failures are ignored.
void prefer_huge_pages(const void* data, std::size_t size);
}  // namespace common
