#pragma once
// Lays an element tree out in terminal cells: linear (Column, Row), wrap, stack and scroll, with
// natural sizes and sizes for a width computed on demand.

#include <ui/element/core.hpp>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace ui::layout {

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

namespace detail {
void* node_list_allocate(std::size_t bytes);
void node_list_deallocate(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// Child lists of layout nodes. A tree is laid out every frame and dropped after the next, and
// reused subtrees are copied: their blocks go back to per-thread lists by size instead of the
// general heap, so a frame's lists cost no search of the heap's bins.
template <class T>
struct NodeListAllocator {
    using value_type = T;
    NodeListAllocator() noexcept = default;
    template <class U>
    NodeListAllocator(const NodeListAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::node_list_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { detail::node_list_deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const NodeListAllocator<U>&) const noexcept {
        return true;
    }
};

struct LayoutNode {
    using List = std::vector<LayoutNode, NodeListAllocator<LayoutNode>>;
    List children;
    Rect rect;
    float content_w = 0, content_h = 0;
};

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
