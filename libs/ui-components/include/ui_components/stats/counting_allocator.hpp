#pragma once
// A heap allocator that keeps a process-wide count of the bytes it holds. A
// program may install it as its global operator new/delete; the statistics
// line then shows the count. It marks itself installed on its first allocation.

#include <cstddef>
#include <cstdint>

namespace ui_components::stats {

struct CountingAllocator {
  // Null on failure, which leaves the count unchanged.
  static void* allocate(std::size_t size, std::size_t alignment) noexcept;
  static void deallocate(void* p, std::size_t size, std::size_t alignment) noexcept;
  // Moves or resizes a block; null on failure with the old block kept.
  static void* reallocate(void* p, std::size_t old_size, std::size_t alignment, std::size_t new_size) noexcept;

  static std::uint64_t bytes() noexcept;
  static bool installed() noexcept;
};

}  // namespace ui_components::stats
