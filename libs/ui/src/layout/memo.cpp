#include "ui/layout/memo.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ui::layout {

void translate_node(LayoutNode& n, float dx, float dy) {
    n.rect.x += dx;
    n.rect.y += dy;
    for (auto& c : n.children) translate_node(c, dx, dy);
}

namespace {
using FlatNode = LayoutMemo::FlatNode;

FlatNode flat(const LayoutNode& n, float dx, float dy) {
    return FlatNode{n.rect.x + dx, n.rect.y + dy, n.rect.w, n.rect.h, n.content_w, n.content_h,
                    static_cast<std::uint32_t>(n.children.size())};
}

// Appends n and its subtree moved by (dx, dy), depth first. The node and its children's slots
// are grown at once and written in place: most children are leaves, written without a call.
void flatten(LayoutMemo::FlatList& out, const LayoutNode& n, float dx, float dy) {
    const std::size_t at = out.size(), k = n.children.size();
    if (const std::size_t need = at + 1 + k; need > out.capacity())
        out.reserve(std::max(need, 2 * out.capacity()));  // still geometric across nested calls
    out.resize(at + 1 + k);
    FlatNode* p = out.data() + at;
    *p++ = flat(n, dx, dy);
    const LayoutNode* c = n.children.data();
    for (std::size_t i = 0; i < k; ++i, ++p) {
        if (!c[i].children.empty()) {
            // A child with children of its own: the rest go one at a time after its subtree.
            out.resize(at + 1 + i);
            for (; i < k; ++i) flatten(out, c[i], dx, dy);
            return;
        }
        const LayoutNode& l = c[i];
        *p = FlatNode{l.rect.x + dx, l.rect.y + dy, l.rect.w, l.rect.h, l.content_w, l.content_h, 0};
    }
}

// Rebuilds the subtree starting at p moved by (dx, dy); returns the node after it.
const FlatNode* build(LayoutNode& dst, const FlatNode* p, float dx, float dy) {
    dst.rect = Rect{p->x + dx, p->y + dy, p->w, p->h};
    dst.content_w = p->content_w;
    dst.content_h = p->content_h;
    const std::uint32_t n = p->children;
    ++p;
    if (n != 0) {
        dst.children.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (p->children == 0) {  // a leaf: no call
                dst.children.push_back(
                    LayoutNode{{}, Rect{p->x + dx, p->y + dy, p->w, p->h}, p->content_w, p->content_h});
                ++p;
            } else {
                p = build(dst.children.emplace_back(), p, dx, dy);
            }
        }
    }
    return p;
}
}  // namespace

std::optional<LayoutNode> LayoutMemo::lookup(std::uint64_t key, const Rect& r, bool terminal) {
    ++tick_;
    const std::uint32_t at = index_.find(key);
    if (at == kNone) {
        absent_key_ = key;
        absent_known_ = true;
        return std::nullopt;
    }
    Entry& e = entries_[at];
    e.last_use = tick_;
    to_newest(at);
    if (!e.nodes.empty() && e.w == r.w && e.h == r.h && e.terminal == terminal) {
        ++hits_;
        std::optional<LayoutNode> n(std::in_place);
        build(*n, e.nodes.data(), r.x, r.y);
        return n;
    }
    return std::nullopt;
}

void LayoutMemo::unlink(std::uint32_t i) noexcept {
    const std::uint32_t p = prev_[i], n = next_[i];
    (p == kNone ? oldest_ : next_[p]) = n;
    (n == kNone ? newest_ : prev_[n]) = p;
}

void LayoutMemo::link_newest(std::uint32_t i) noexcept {
    prev_[i] = newest_;
    next_[i] = kNone;
    (newest_ == kNone ? oldest_ : next_[newest_]) = i;
    newest_ = i;
}

void LayoutMemo::to_newest(std::uint32_t i) noexcept {
    if (newest_ == i) return;
    unlink(i);
    link_newest(i);
}

// Rebuilds the recency list from the entries' stamps (ties in table order), after a caller may
// have written them through insert's reference.
void LayoutMemo::relink() {
    std::vector<std::uint32_t> order(entries_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return entries_[a].last_use < entries_[b].last_use; });
    oldest_ = newest_ = kNone;
    for (std::uint32_t i : order) link_newest(i);
    // A stamp from outside beyond the clock would outrank later uses: keep sorting then.
    stamps_trusted_ = order.empty() || entries_[order.back()].last_use <= tick_;
}

LayoutMemo::Entry& LayoutMemo::insert(std::uint64_t key) {
    Entry& e = insert_entry(key);
    stamps_trusted_ = false;
    return e;
}

LayoutMemo::Entry& LayoutMemo::insert_entry(std::uint64_t key) {
    ++tick_;
    const bool known_absent = absent_known_ && absent_key_ == key;
    absent_known_ = false;  // the index changes below (or the entry is found)
    if (const std::uint32_t at = known_absent ? kNone : index_.find(key); at != kNone) {
        Entry& e = entries_[at];
        e.last_use = tick_;
        to_newest(at);
        return e;
    }
    if (entries_.size() > kCapacity - 1) {
        if (entries_.empty()) {
            std::fputs("at capacity\n", stderr);
            std::abort();
        }
        // Stamps grow with every use, so the list's oldest is the least recently used: no walk
        // over all entries per newcomer.
        if (!stamps_trusted_) relink();
        const std::uint32_t oldest = oldest_;
        // The newcomer takes the evicted slot: no shifting and re-indexing of the rest.
        index_.erase(entries_[oldest].key);
        // Its list keeps its storage for the newcomer's layout.
        Entry& slot = entries_[oldest];
        slot.nodes.clear();
        slot.w = 0;
        slot.h = 0;
        slot.terminal = false;
        slot.key = key;
        slot.last_use = tick_;
        index_.insert(key, oldest);
        to_newest(oldest);
        return slot;
    }
    Entry e;
    e.key = key;
    e.last_use = tick_;
    const auto i = static_cast<std::uint32_t>(entries_.size());
    index_.insert(key, i);
    entries_.push_back(std::move(e));
    prev_.push_back(kNone);
    next_.push_back(kNone);
    link_newest(i);
    return entries_.back();
}

void LayoutMemo::store(std::uint64_t key, const Rect& r, bool terminal, const LayoutNode& node,
                       bool contains_scroll) {
    if (contains_scroll) {
        Entry& e = insert_entry(key);
        e.nodes.clear();
        e.w = 0;
        e.h = 0;
        e.terminal = false;
        return;
    }
    Entry& e = insert_entry(key);
    e.nodes.clear();
    flatten(e.nodes, node, -r.x, -r.y);
    e.w = r.w;
    e.h = r.h;
    e.terminal = terminal;
}

}  // namespace ui::layout
