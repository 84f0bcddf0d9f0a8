#include "ui/layout/memo.hpp"

#include <cstdio>
#include <cstdlib>

namespace ui::layout {

void translate_node(LayoutNode& n, float dx, float dy) {
    n.rect.x += dx;
    n.rect.y += dy;
    for (auto& c : n.children) translate_node(c, dx, dy);
}

std::optional<LayoutNode> LayoutMemo::lookup(std::uint64_t key, const Rect& r, bool terminal) {
    ++tick_;
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    Entry& e = entries_[it->second];
    e.last_use = tick_;
    if (e.node && e.w == r.w && e.h == r.h && e.terminal == terminal) {
        ++hits_;
        LayoutNode n = *e.node;
        translate_node(n, r.x, r.y);
        return n;
    }
    return std::nullopt;
}

LayoutMemo::Entry& LayoutMemo::insert(std::uint64_t key) {
    ++tick_;
    auto it = index_.find(key);
    if (it != index_.end()) {
        Entry& e = entries_[it->second];
        e.last_use = tick_;
        return e;
    }
    if (entries_.size() > kCapacity - 1) {
        if (entries_.empty()) {
            std::fputs("at capacity\n", stderr);
            std::abort();
        }
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < entries_.size(); ++i) {
            if (entries_[i].last_use < entries_[oldest].last_use) oldest = i;
        }
        // The newcomer takes the evicted slot: no shifting and re-indexing of the rest.
        index_.erase(entries_[oldest].key);
        Entry& slot = entries_[oldest];
        slot = Entry{};
        slot.key = key;
        slot.last_use = tick_;
        index_.emplace(key, oldest);
        return slot;
    }
    Entry e;
    e.key = key;
    e.last_use = tick_;
    index_.emplace(key, entries_.size());
    entries_.push_back(std::move(e));
    return entries_.back();
}

void LayoutMemo::store(std::uint64_t key, const Rect& r, bool terminal, const LayoutNode& node,
                       bool contains_scroll) {
    if (contains_scroll) {
        Entry& e = insert(key);
        e.node.reset();
        e.w = 0;
        e.h = 0;
        e.terminal = false;
        return;
    }
    LayoutNode copy = node;
    translate_node(copy, -r.x, -r.y);
    Entry& e = insert(key);
    e.node = std::move(copy);
    e.w = r.w;
    e.h = r.h;
    e.terminal = terminal;
}

}  // namespace ui::layout
