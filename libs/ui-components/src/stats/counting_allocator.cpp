/*
 * Wraps malloc, realloc and free and keeps one process-wide total of requested bytes, so callers
 * must hand back the size and alignment they allocated with. Alignments up to 16 go straight to
 * the heap; larger ones use a padded block. The atomics are relaxed because they are plain totals
 * and order no other memory.
 */
#include "ui_components/stats/counting_allocator.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ui_components::stats {
namespace {

std::atomic<std::uint64_t> g_bytes{0};
std::atomic<bool> g_installed{false};

constexpr std::size_t kHeapAlignment = 16;

// Above the heap's own alignment: over-allocate by the alignment and keep the
// block start in the 8 bytes before the returned address.
void* allocate_aligned(std::size_t size, std::size_t alignment) noexcept {
  if (size > SIZE_MAX - alignment) return nullptr;
  void* block = std::malloc(size + alignment);
  if (!block) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  // The + 1 moves up even from an aligned start, which leaves room for the stored pointer: with
  // alignment 32, start 4112 gives 4128 and start 4128 gives 4160.
  const std::uintptr_t aligned = (start / alignment + 1) * alignment;
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &block, sizeof(void*));
  return reinterpret_cast<void*>(aligned);
}

void* block_start(void* p) noexcept {
  void* block = nullptr;
  std::memcpy(&block, static_cast<char*>(p) - sizeof(void*), sizeof(void*));
  return block;
}

}  // namespace

void* CountingAllocator::allocate(std::size_t size, std::size_t alignment) noexcept {
  g_installed.store(true, std::memory_order_relaxed);
  // Size 0 still asks for one byte, so null means failure only.
  void* p = alignment <= kHeapAlignment ? std::malloc(size == 0 ? 1 : size) : allocate_aligned(size, alignment);
  if (p) g_bytes.fetch_add(size, std::memory_order_relaxed);
  return p;
}

void CountingAllocator::deallocate(void* p, std::size_t size, std::size_t alignment) noexcept {
  if (!p) return;
  std::free(alignment <= kHeapAlignment ? p : block_start(p));
  g_bytes.fetch_sub(size, std::memory_order_relaxed);
}

void* CountingAllocator::reallocate(void* p, std::size_t old_size, std::size_t alignment,
                                    std::size_t new_size) noexcept {
  if (!p) return allocate(new_size, alignment);
  void* q = nullptr;
  if (alignment <= kHeapAlignment) {
    q = std::realloc(p, new_size == 0 ? 1 : new_size);
    if (!q) return nullptr;
  } else {
    // realloc would not keep the larger alignment, so the bytes move to a new block. If that
    // fails, the old block stays valid and counted.
    q = allocate_aligned(new_size, alignment);
    if (!q) return nullptr;
    std::memcpy(q, p, old_size < new_size ? old_size : new_size);
    std::free(block_start(p));
  }
  if (new_size >= old_size)
    g_bytes.fetch_add(new_size - old_size, std::memory_order_relaxed);
  else
    g_bytes.fetch_sub(old_size - new_size, std::memory_order_relaxed);
  return q;
}

std::uint64_t CountingAllocator::bytes() noexcept { return g_bytes.load(std::memory_order_relaxed); }
bool CountingAllocator::installed() noexcept { return g_installed.load(std::memory_order_relaxed); }

}  // namespace ui_components::stats
