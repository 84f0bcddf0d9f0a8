#include "ui/layout/memo.hpp"

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ui::layout {

void translate_node(LayoutNode& n, float dx, float dy) {
    n.rect.x += dx;
    n.rect.y += dy;
    for (auto& c : n.children) translate_node(c, dx, dy);
}

namespace {
using FlatNode = LayoutMemo::FlatNode;

// A rectangle as one vector: moved by adding (dx, dy, -0, -0), which leaves w and h exactly as
// they are (-0 is the identity of float addition, signed zeros included).
using F4 = float __attribute__((vector_size(16)));
static_assert(sizeof(Rect) == sizeof(F4));

[[gnu::always_inline]] inline void write_flat(FlatNode* out, const LayoutNode& n, F4 shift) {
    F4 r;
    std::memcpy(&r, static_cast<const void*>(&n.rect), sizeof r);
    r += shift;
    std::memcpy(&out->x, &r, sizeof r);
    out->content_w = n.content_w;
    out->content_h = n.content_h;
    out->children = static_cast<std::uint32_t>(n.children.size());
}
static_assert(offsetof(FlatNode, y) == offsetof(FlatNode, x) + 4 && offsetof(FlatNode, h) == offsetof(FlatNode, x) + 12);
}  // namespace

void LayoutMemo::FlatList::enlarge(std::size_t need) {
    const std::size_t cap = std::max(need, 2 * cap_);
    std::unique_ptr<FlatNode[]> fresh(new FlatNode[cap]);
    if (size_) std::memcpy(fresh.get(), data_.get(), size_ * sizeof(FlatNode));
    data_ = std::move(fresh);
    cap_ = cap;
}

// Appends root and its subtree moved by (dx, dy), breadth first: each list is written at once,
// and the nodes that have children of their own are queued for theirs.
void LayoutMemo::flatten(FlatList& out, const LayoutNode& root, float dx, float dy) {
    const F4 shift{dx, dy, -0.0f, -0.0f};
    write_flat(out.grow_by(1), root, shift);
    queue_.clear();
    const LayoutNode* n = &root;
    for (std::size_t next = 0;;) {
        if (const std::size_t k = n->children.size(); k != 0) {
            FlatNode* p = out.grow_by(k);
            const LayoutNode* c = n->children.data();
            for (std::size_t i = 0; i < k; ++i) {
                write_flat(p + i, c[i], shift);
                if (!c[i].children.empty()) queue_.push_back(&c[i]);
            }
        }
        if (next == queue_.size()) break;
        n = queue_[next++];
    }
}

// Rebuilds the stored subtree moved by (dx, dy) into dst: every node below the root goes into
// one block, the lists pointing into it in the stored order.
void LayoutMemo::copy_out(LayoutNode& dst, const FlatList& nodes, float dx, float dy) {
    const FlatNode* f = nodes.data();
    dst.rect = Rect{f[0].x + dx, f[0].y + dy, f[0].w, f[0].h};
    dst.content_w = f[0].content_w;
    dst.content_h = f[0].content_h;
    const std::size_t count = nodes.size();
    if (count < 2) return;
    auto* b = static_cast<detail::NodeBlock*>(
        detail::node_list_allocate(sizeof(detail::NodeBlock) + (count - 1) * sizeof(LayoutNode)));
    b->count = static_cast<std::uint32_t>(count - 1);
    b->dirty = 0;
    LayoutNode* const out = b->nodes();
    dst.children = NodeList(out, f[0].children, reinterpret_cast<std::uintptr_t>(b));
    const std::uintptr_t inside = reinterpret_cast<std::uintptr_t>(b) | NodeList::kInterior;
    LayoutNode* next = out + f[0].children;
    const F4 shift{dx, dy, -0.0f, -0.0f};
    for (std::size_t i = 1; i < count; ++i) {
        const FlatNode& s = f[i];
        F4 v;
        std::memcpy(&v, &s.x, sizeof v);
        v += shift;
        Rect r;
        std::memcpy(static_cast<void*>(&r), &v, sizeof v);
        // Each field written once.
        ::new (static_cast<void*>(out + (i - 1))) LayoutNode{NodeList(next, s.children, inside), r, s.content_w, s.content_h};
        next += s.children;
    }
}

std::optional<LayoutNode> LayoutMemo::lookup(std::uint64_t key, const Rect& r, bool terminal) {
    return find(key, r, terminal, false);
}

std::optional<LayoutNode> LayoutMemo::lookup_root(std::uint64_t key, const Rect& r, bool terminal) {
    return find(key, r, terminal, true);
}

std::optional<LayoutNode> LayoutMemo::find(std::uint64_t key, const Rect& r, bool terminal, bool root_only) {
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
        if (root_only) {
            const FlatNode& f = e.nodes.data()[0];
            n->rect = Rect{f.x + r.x, f.y + r.y, f.w, f.h};
            n->content_w = f.content_w;
            n->content_h = f.content_h;
        } else {
            copy_out(*n, e.nodes, r.x, r.y);
        }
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
