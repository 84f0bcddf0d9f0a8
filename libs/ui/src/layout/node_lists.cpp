#include "ui/layout/layout.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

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

namespace ui::layout {

namespace detail {
void node_block_release(NodeBlock* b) noexcept {
    if (b->dirty) {
        LayoutNode* n = b->nodes();
        for (std::uint32_t i = 0; i < b->count; ++i) n[i].~LayoutNode();
    }
    node_list_deallocate(b, sizeof(NodeBlock) + std::size_t{b->count} * sizeof(LayoutNode));
}
}  // namespace detail

// Destroys [p, end): a node's list is all it holds, and most (leaves') hold nothing.
static_assert(std::is_trivially_destructible_v<Rect>);
void NodeList::destroy(LayoutNode* p, LayoutNode* end) noexcept {
    for (; p != end; ++p) {
        NodeList& l = p->children;
        if (l.data_ || l.block_) l.reset();
    }
}

void NodeList::copy_from(const NodeList& o) {
    if (o.size_ == 0) return;
    auto* fresh = static_cast<LayoutNode*>(detail::node_list_allocate(std::size_t{o.size_} * sizeof(LayoutNode)));
    std::uint32_t i = 0;
    try {
        for (; i < o.size_; ++i) ::new (static_cast<void*>(fresh + i)) LayoutNode(o.data_[i]);
    } catch (...) {
        while (i > 0) fresh[--i].~LayoutNode();
        detail::node_list_deallocate(fresh, std::size_t{o.size_} * sizeof(LayoutNode));
        throw;
    }
    data_ = fresh;
    size_ = cap_ = o.size_;
}

void NodeList::reset() noexcept {
    if (block_ & kInterior) {
        block()->dirty = 1;
    } else if (block_) {
        detail::node_block_release(block());
    } else if (data_) {
        destroy(data_, data_ + size_);
        detail::node_list_deallocate(data_, std::size_t{cap_} * sizeof(LayoutNode));
    }
    data_ = nullptr;
    size_ = cap_ = 0;
    block_ = 0;
}

void NodeList::regrow(std::size_t n) {
    if (n > kMaxSize) throw std::length_error("layout node list too long");
    if (n == 0) {
        reset();
        return;
    }
    auto* fresh = static_cast<LayoutNode*>(detail::node_list_allocate(n * sizeof(LayoutNode)));
    if (block_ == 0) {
        // Owned nodes hold no pointers into themselves: they move as bytes.
        if (size_) std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(data_), size_ * sizeof(LayoutNode));
        if (data_) detail::node_list_deallocate(data_, std::size_t{cap_} * sizeof(LayoutNode));
    } else {
        // A block's nodes stay with the block: copied out.
        const std::uint32_t size = size_;
        std::uint32_t i = 0;
        try {
            for (; i < size; ++i) ::new (static_cast<void*>(fresh + i)) LayoutNode(data_[i]);
        } catch (...) {
            while (i > 0) fresh[--i].~LayoutNode();
            detail::node_list_deallocate(fresh, n * sizeof(LayoutNode));
            throw;
        }
        reset();
        size_ = size;
    }
    data_ = fresh;
    cap_ = static_cast<std::uint32_t>(n);
    block_ = 0;
}

void NodeList::resize(std::size_t n) {
    if (block_) regrow(std::max<std::size_t>(n, size_));
    if (n < size_) {
        for (std::size_t i = n; i < size_; ++i) data_[i].~LayoutNode();
        size_ = static_cast<std::uint32_t>(n);
        return;
    }
    if (n > cap_) regrow(n);
    for (; size_ < n; ++size_) ::new (static_cast<void*>(data_ + size_)) LayoutNode();
}

void NodeList::clear() noexcept {
    if (block_) {
        reset();
        return;
    }
    destroy(data_, data_ + size_);
    size_ = 0;
}

void NodeList::pop_back() {
    if (block_) regrow(size_);
    data_[--size_].~LayoutNode();
}

LayoutNode& NodeList::at(std::size_t i) {
    if (i >= size_) throw std::out_of_range("layout node list index");
    return data_[i];
}
const LayoutNode& NodeList::at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("layout node list index");
    return data_[i];
}

}  // namespace ui::layout
