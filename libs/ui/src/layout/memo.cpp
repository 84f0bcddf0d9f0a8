#include "ui/layout/memo.hpp"

#include <cstdio>
#include <cstdlib>

namespace ui::layout {

void translate_node(LayoutNode& n, float dx, float dy) {
    n.rect.x += dx;
    n.rect.y += dy;
    for (auto& c : n.children) translate_node(c, dx, dy);
}

namespace {
// A copy moved by (dx, dy) in one pass, reusing dst's lists.
void copy_moved(LayoutNode& dst, const LayoutNode& src, float dx, float dy) {
    dst.rect = Rect{src.rect.x + dx, src.rect.y + dy, src.rect.w, src.rect.h};
    dst.content_w = src.content_w;
    dst.content_h = src.content_h;
    dst.children.resize(src.children.size());
    for (std::size_t i = 0; i < src.children.size(); ++i) copy_moved(dst.children[i], src.children[i], dx, dy);
}
}  // namespace

std::optional<LayoutNode> LayoutMemo::lookup(std::uint64_t key, const Rect& r, bool terminal) {
    ++tick_;
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    Entry& e = entries_[it->second];
    e.last_use = tick_;
    if (e.node && e.w == r.w && e.h == r.h && e.terminal == terminal) {
        ++hits_;
        std::optional<LayoutNode> n(std::in_place);
        copy_moved(*n, *e.node, r.x, r.y);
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
        if (slot.node) spare_ = std::move(slot.node);  // its lists serve the next stored layout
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
    Entry& e = insert(key);
    if (!e.node) {
        if (spare_) {
            e.node = std::move(spare_);
            spare_.reset();
        } else {
            e.node.emplace();
        }
    }
    copy_moved(*e.node, node, -r.x, -r.y);
    e.w = r.w;
    e.h = r.h;
    e.terminal = terminal;
}

}  // namespace ui::layout
