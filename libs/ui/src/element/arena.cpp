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
  chunk_index_ = 0;
  if (chunks_.empty()) {
    cur_ = end_ = 0;
  } else {
    cur_ = reinterpret_cast<std::uintptr_t>(chunks_[0].mem.get());
    end_ = cur_ + chunks_[0].size;
  }
  last_ = 0;
}

void FrameArena::next_chunk(std::size_t at_least) {
  // Reuse a chunk kept from an earlier frame when it is big enough.
  std::size_t next = cur_ == 0 && !chunks_.empty() ? 0 : chunk_index_ + 1;
  for (; next < chunks_.size(); ++next) {
    if (chunks_[next].size >= at_least) break;
  }
  if (next >= chunks_.size()) {
    const std::size_t size = std::max(chunk_bytes_, at_least);
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<std::byte[]>(size), size});
    // A big chunk goes to the end so that the order of the regular ones is kept.
    next = chunks_.size() - 1;
  }
  chunk_index_ = next;
  cur_ = reinterpret_cast<std::uintptr_t>(chunks_[next].mem.get());
  end_ = cur_ + chunks_[next].size;
  last_ = 0;
}

}  // namespace ui::element
