#include "ui/layout/layout.hpp"

#include <bit>
#include <new>

namespace ui::layout::detail {
namespace {

// Size classes of 64 bytes to 64 KiB, powers of two; larger lists use the heap directly.
constexpr std::size_t kMinShift = 6;
constexpr std::size_t kClasses = 11;
// Each class keeps at most about 1 MiB of free blocks for the next frame.
constexpr std::size_t kKeepBytes = std::size_t{1} << 20;

struct FreeBlock {
    FreeBlock* next;
};

// Plain per-thread data, reached without an initialisation check; the blocks are handed back
// to the heap by Release when the thread ends.
struct Lists {
    FreeBlock* heads[kClasses];
    std::size_t counts[kClasses];
    bool release_registered;
    bool gone;
};
constinit thread_local Lists t_lists{};

struct Release {
    ~Release() {
        t_lists.gone = true;
        for (FreeBlock*& h : t_lists.heads) {
            while (h) {
                FreeBlock* b = h;
                h = b->next;
                ::operator delete(b);
            }
        }
    }
};

// The class of a block of n bytes, or kClasses when it is too large for one.
std::size_t class_of(std::size_t n) noexcept {
    if (n <= (std::size_t{1} << kMinShift)) return 0;
    const auto c = static_cast<std::size_t>(std::bit_width(n - 1)) - kMinShift;
    return c < kClasses ? c : kClasses;
}

}  // namespace

void* node_list_allocate(std::size_t bytes) {
    const std::size_t c = class_of(bytes);
    if (c == kClasses) return ::operator new(bytes);
    Lists& l = t_lists;
    if (FreeBlock* b = l.heads[c]) {
        l.heads[c] = b->next;
        --l.counts[c];
        return b;
    }
    return ::operator new(std::size_t{1} << (c + kMinShift));
}

void node_list_deallocate(void* ptr, std::size_t bytes) noexcept {
    if (!ptr) return;
    const std::size_t c = class_of(bytes);
    Lists& l = t_lists;
    if (c == kClasses || l.gone || l.counts[c] >= (kKeepBytes >> (c + kMinShift))) {
        ::operator delete(ptr);
        return;
    }
    if (!l.release_registered) {
        l.release_registered = true;
        thread_local Release release;
        (void)release;
    }
    auto* b = static_cast<FreeBlock*>(ptr);
    b->next = l.heads[c];
    l.heads[c] = b;
    ++l.counts[c];
}

}  // namespace ui::layout::detail
