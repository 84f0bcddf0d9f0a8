#pragma once
// Lays an element tree out in terminal cells: linear (Column, Row), wrap, stack and scroll, with
// natural sizes and sizes for a width computed on demand.

#include <ui/element/core.hpp>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ui::layout {

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

struct LayoutNode;

namespace detail {
void* node_list_allocate(std::size_t bytes);
void node_list_deallocate(void* p, std::size_t bytes) noexcept;

// One allocation holding every node below the root of a subtree copied from the layout memo,
// each child list contiguous: a copy costs one allocation and one free instead of one per list.
struct NodeBlock {
    std::uint32_t count;  // nodes following the header
    std::uint32_t dirty;  // a list inside came to own storage of its own: destroy the nodes first
    std::uint64_t reserved;
    LayoutNode* nodes() noexcept { return reinterpret_cast<LayoutNode*>(this + 1); }
};
void node_block_release(NodeBlock* b) noexcept;
struct NodeListAccess;
}  // namespace detail

// Child lists of layout nodes. A tree is laid out every frame and dropped after the next, and
// reused subtrees are copied: blocks go back to per-thread lists by size instead of the general
// heap, so a frame's lists cost no search of the heap's bins. A list either owns its storage
// (like a vector), owns a block of a copied subtree (its nodes are the block's first), or lives
// inside such a block; a list in a block is copied out when moved and becomes its own owner
// when it changes size, so none outlives its block.
class NodeList {
   public:
    using value_type = LayoutNode;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = LayoutNode&;
    using const_reference = const LayoutNode&;
    using pointer = LayoutNode*;
    using const_pointer = const LayoutNode*;
    using iterator = LayoutNode*;
    using const_iterator = const LayoutNode*;

    NodeList() noexcept = default;
    NodeList(const NodeList& o) { copy_from(o); }
    NodeList(NodeList&& o) noexcept {
        if (o.block_ & kInterior) {
            copy_from(o);
            return;
        }
        steal(o);
    }
    NodeList& operator=(const NodeList& o) {
        if (this != &o) {
            NodeList tmp(o);
            reset();
            steal(tmp);
        }
        return *this;
    }
    NodeList& operator=(NodeList&& o) noexcept {
        if (this != &o) {
            NodeList tmp(std::move(o));  // o may live in this list's storage
            reset();
            steal(tmp);
        }
        return *this;
    }
    ~NodeList() {
        if (data_ || block_) reset();
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return cap_; }
    LayoutNode* data() noexcept { return data_; }
    const LayoutNode* data() const noexcept { return data_; }
    LayoutNode* begin() noexcept { return data_; }
    LayoutNode* end() noexcept;
    const LayoutNode* begin() const noexcept { return data_; }
    const LayoutNode* end() const noexcept;
    const LayoutNode* cbegin() const noexcept { return data_; }
    const LayoutNode* cend() const noexcept { return end(); }
    LayoutNode& operator[](std::size_t i) noexcept;
    const LayoutNode& operator[](std::size_t i) const noexcept;
    LayoutNode& at(std::size_t i);
    const LayoutNode& at(std::size_t i) const;
    LayoutNode& front() noexcept { return *data_; }
    const LayoutNode& front() const noexcept { return *data_; }
    LayoutNode& back() noexcept;
    const LayoutNode& back() const noexcept;

    void reserve(std::size_t n) {
        if (n <= cap_) return;
        if (data_ == nullptr && block_ == 0 && n <= kMaxSize) {
            // A new list (most are reserved once, right away): storage and nothing to move.
            data_ = static_cast<LayoutNode*>(detail::node_list_allocate(n * sizeof_node()));
            cap_ = static_cast<std::uint32_t>(n);
            return;
        }
        regrow(n);
    }
    template <class... A>
    LayoutNode& emplace_back(A&&... a);
    void push_back(const LayoutNode& n);
    void push_back(LayoutNode&& n);
    void pop_back();
    void resize(std::size_t n);
    void clear() noexcept;
    void swap(NodeList& o) noexcept {
        NodeList tmp(std::move(o));
        o = std::move(*this);
        *this = std::move(tmp);
    }

   private:
    friend class LayoutMemo;
    friend struct detail::NodeListAccess;
    static constexpr std::uintptr_t kInterior = 1;
    static constexpr std::size_t kMaxSize = 0xffffffffu;

    // Owned storage of cap_ nodes, or a block's list (cap_ == size_).
    LayoutNode* data_ = nullptr;
    std::uint32_t size_ = 0, cap_ = 0;
    // 0: data_ is owned storage; else the block (tagged kInterior when the list lives inside it
    // instead of owning it).
    std::uintptr_t block_ = 0;

    NodeList(LayoutNode* data, std::uint32_t size, std::uintptr_t block) noexcept
        : data_(data), size_(size), cap_(size), block_(block) {}
    detail::NodeBlock* block() const noexcept {
        return reinterpret_cast<detail::NodeBlock*>(block_ & ~kInterior);
    }
    void steal(NodeList& o) noexcept {
        data_ = o.data_;
        size_ = o.size_;
        cap_ = o.cap_;
        block_ = o.block_;
        o.data_ = nullptr;
        o.size_ = o.cap_ = 0;
        o.block_ = 0;
    }
    static constexpr std::size_t sizeof_node() noexcept;
    void copy_from(const NodeList& o);
    static void destroy(LayoutNode* p, LayoutNode* end) noexcept;
    void reset() noexcept;
    // Owned storage for n nodes (n >= size), the nodes moved or copied into it.
    void regrow(std::size_t n);
};

struct LayoutNode {
    using List = NodeList;
    List children;
    Rect rect;
    float content_w = 0, content_h = 0;
};

constexpr std::size_t NodeList::sizeof_node() noexcept { return sizeof(LayoutNode); }
inline LayoutNode* NodeList::end() noexcept { return data_ + size_; }
inline const LayoutNode* NodeList::end() const noexcept { return data_ + size_; }
inline LayoutNode& NodeList::operator[](std::size_t i) noexcept { return data_[i]; }
inline const LayoutNode& NodeList::operator[](std::size_t i) const noexcept { return data_[i]; }
inline LayoutNode& NodeList::back() noexcept { return data_[size_ - 1]; }
inline const LayoutNode& NodeList::back() const noexcept { return data_[size_ - 1]; }

template <class... A>
inline LayoutNode& NodeList::emplace_back(A&&... a) {
    if (size_ == cap_) [[unlikely]] {
        LayoutNode n(std::forward<A>(a)...);  // the arguments may refer to this list's nodes
        regrow(size_ == 0 ? 4 : 2 * static_cast<std::size_t>(size_));
        return *::new (static_cast<void*>(data_ + size_++)) LayoutNode(std::move(n));
    }
    return *::new (static_cast<void*>(data_ + size_++)) LayoutNode(std::forward<A>(a)...);
}
inline void NodeList::push_back(const LayoutNode& n) { emplace_back(n); }
inline void NodeList::push_back(LayoutNode&& n) { emplace_back(std::move(n)); }

struct ScrollOffset {
    float x = 0, y = 0;
};
// The runtime's scroll position for a Scroll element, given its rectangle and content size.
using ScrollResolver = ScrollOffset (*)(void* runtime, const element::ElementCore& scroll, const Rect& rect,
                                        float content_w, float content_h);

class LayoutMemo;

struct Context {
    void* runtime = nullptr;
    ScrollResolver resolve_scroll = nullptr;  // none: offset (0, 0)
    bool terminal = false;                     // console frames floor centring offsets to whole cells
    LayoutMemo* memo = nullptr;                // keyed subtrees reused across frames
};

using Size = std::pair<float, float>;

LayoutNode layout_cached(const element::ElementCore& e, const Rect& r, const Context& ctx);
LayoutNode layout_node(const element::ElementCore& e, const Rect& r, const Context& ctx);
LayoutNode layout_linear(const element::ElementCore& e, const Rect& r, bool vertical, const Context& ctx);
LayoutNode::List layout_stack(const element::ElementCore& e, const Rect& r, const Context& ctx);
Size intrinsic_size(const element::ElementCore& e);
Size height_for_width(const element::ElementCore& e, float width);
// Natural sizes and sizes for a width computed on this thread (to check what a memo hit spares).
std::uint64_t measure_count() noexcept;

namespace wrap {
std::vector<std::vector<std::size_t>> break_lines(std::span<const element::ElementCore> children, float width,
                                                  float gap);
LayoutNode layout_wrap(const element::ElementCore& e, const Rect& r, const Context& ctx);
}  // namespace wrap

}  // namespace ui::layout
