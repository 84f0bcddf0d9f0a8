#include "ui/element/arena.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ui::element {

void fatal(const char* message) noexcept {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

FrameArena::~FrameArena() {
  if (live_ != 0) fatal("internal error: frame arena dropped while elements built in it are alive");
}

void FrameArena::reset() {
  if (live_ != 0) fatal("internal error: frame arena reset while elements built in it are alive");
  bytes_.reset();
  lists_.reset();
}

void FrameArena::Space::reset() noexcept {
  chunk_index = 0;
  if (chunks.empty()) {
    cur = end = 0;
  } else {
    cur = reinterpret_cast<std::uintptr_t>(chunks[0].mem.get());
    end = cur + chunks[0].size;
  }
  last = 0;
}

void FrameArena::Space::next_chunk(std::size_t at_least, std::size_t chunk_bytes) {
  // Reuse a chunk kept from an earlier frame when it is big enough.
  std::size_t next = cur == 0 && !chunks.empty() ? 0 : chunk_index + 1;
  for (; next < chunks.size(); ++next) {
    if (chunks[next].size >= at_least) break;
  }
  if (next >= chunks.size()) {
    const std::size_t size = std::max(chunk_bytes, at_least);
    chunks.push_back(Chunk{std::make_unique_for_overwrite<std::byte[]>(size), size});
    // A big chunk goes to the end so that the order of the regular ones is kept.
    next = chunks.size() - 1;
  }
  chunk_index = next;
  cur = reinterpret_cast<std::uintptr_t>(chunks[next].mem.get());
  end = cur + chunks[next].size;
  last = 0;
}

}  // namespace ui::element
