/*
 * Checks that layouts taken from LayoutMemo equal layouts computed afresh, and that the memo drops
 * the right entries when it is full. Most tests build an element tree in a FrameArena, set
 * cache_key on some elements and call layout_cached with a Context whose memo pointer is set; a
 * Context without one gives the reference result. Hits are counted on the memo, so a test can tell
 * a reused subtree from a recomputed one. The eviction tests call store, lookup and insert
 * directly. The last tests treat the LayoutNode results as plain values: they are copied, moved,
 * resized and released on other threads.
 */
#include <ui/element/element.hpp>
#include <ui/layout/layout.hpp>
#include <ui/layout/memo.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ui::element;
using ui::layout::Context;
using ui::layout::LayoutMemo;
using ui::layout::LayoutNode;
using ui::layout::Rect;

namespace {

using Msg = int;
using E = Element<Msg>;

// Compares two trees depth first. ASSERT_EQ on the child counts leaves the current call before the
// loop could index past the shorter list; callers higher up carry on, so one wrong subtree does
// not hide differences in its siblings.
void expect_same(const LayoutNode& a, const LayoutNode& b) {
    EXPECT_EQ(a.rect, b.rect);
    EXPECT_EQ(a.content_w, b.content_w);
    EXPECT_EQ(a.content_h, b.content_h);
    ASSERT_EQ(a.children.size(), b.children.size());
    for (std::size_t i = 0; i < a.children.size(); ++i) expect_same(a.children[i], b.children[i]);
}

// With the gap of 1 the second text starts 3 + 1 = 4 cells after the row's left edge, a number the
// position checks rely on.
E keyed_row(FrameArena& a, std::uint64_t key) {
    auto r = row<Msg>(a).child(text<Msg>(a, "abc")).child(text<Msg>(a, "de"));
    r.core().gap = 1;
    r.core().cache_key = key;
    return r;
}

TEST(Memo, SameSizeElsewhereHitsWithoutMeasuring) {
    FrameArena a;
    LayoutMemo memo;
    Context ctx;
    ctx.memo = &memo;
    auto r = keyed_row(a, 7);
    const auto first = ui::layout::layout_cached(r.core(), {0, 0, 10, 1}, ctx);
    // Taken after the first layout, so any difference later comes from the second call alone.
    const auto before = ui::layout::measure_count();
    const auto moved = ui::layout::layout_cached(r.core(), {3, 5, 10, 1}, ctx);
    EXPECT_EQ(ui::layout::measure_count(), before);
    EXPECT_EQ(memo.hits(), 1u);
    // The row moved to x = 3, and 3 + 3 cells of "abc" + a gap of 1 gives 7. A hit therefore has
    // to shift the children too, not just the root rectangle.
    EXPECT_EQ(moved.children[1].rect, (Rect{7, 5, 2, 1}));
    Context plain;
    expect_same(moved, ui::layout::layout_cached(r.core(), {3, 5, 10, 1}, plain));
    (void)first;
}

// Walks one key through every part of the match: width, terminal flag and a rectangle that cannot
// equal itself. The hit count moves once, for the repeated width of 11.
TEST(Memo, OtherSizeFlagOrNaNMissesAndReplaces) {
    FrameArena a;
    LayoutMemo memo;
    Context ctx;
    ctx.memo = &memo;
    auto r = keyed_row(a, 7);
    (void)ui::layout::layout_cached(r.core(), {0, 0, 10, 1}, ctx);
    (void)ui::layout::layout_cached(r.core(), {0, 0, 11, 1}, ctx);
    EXPECT_EQ(memo.hits(), 0u);
    (void)ui::layout::layout_cached(r.core(), {0, 0, 11, 1}, ctx);
    EXPECT_EQ(memo.hits(), 1u);
    // The rectangle is the one that just hit, so the flag alone causes this miss.
    ctx.terminal = true;
    (void)ui::layout::layout_cached(r.core(), {0, 0, 11, 1}, ctx);
    EXPECT_EQ(memo.hits(), 1u);
    // NaN compares unequal to itself, so asking twice with the same rectangle misses twice.
    const Rect nan{0, 0, NAN, 1};
    (void)ui::layout::layout_cached(r.core(), nan, ctx);
    (void)ui::layout::layout_cached(r.core(), nan, ctx);
    EXPECT_EQ(memo.hits(), 1u);
    // Each miss stored under key 7 again, replacing the entry instead of adding one.
    EXPECT_EQ(memo.size(), 1u);
}

// A scroll inside a keyed subtree keeps that key, and the keys above it, from hitting. Frame 0
// misses everywhere; frames 1 and 2 miss on keys 2 and 1 and hit on the row with key 3, which
// makes two hits.
TEST(Memo, ScrollBelowAKeyMissesEveryFrame) {
    FrameArena a;
    LayoutMemo memo;
    Context ctx;
    ctx.memo = &memo;
    auto inner = column<Msg>(a).child(scroll<Msg>(a, text<Msg>(a, "x")));
    inner.core().cache_key = 1;
    auto outer = column<Msg>(a).child(std::move(inner)).child(keyed_row(a, 3));
    outer.core().cache_key = 2;
    for (int frame = 0; frame < 3; ++frame) (void)ui::layout::layout_cached(outer.core(), {0, 0, 10, 10}, ctx);
    EXPECT_EQ(memo.hits(), 2u);  // only the scroll-free sibling row
    // Entries exist for both keys even though neither was ever served.
    EXPECT_TRUE(memo.contains(1));
    EXPECT_TRUE(memo.contains(2));
}

TEST(Memo, EvictsLeastRecentlyUsed) {
    LayoutMemo memo;
    LayoutNode n;
    const Rect r{0, 0, 1, 1};
    // Fills the table to its capacity of 512, with key 0 the least recently used.
    for (std::uint64_t k = 0; k < 512; ++k) memo.store(k, r, false, n, false);
    // The size differs, so nothing is returned, but key 0 becomes the most recent. That leaves key
    // 1 as the one pushed out when 1000 arrives.
    EXPECT_FALSE(memo.lookup(0, {0, 0, 2, 2}, false).has_value());  // a miss is still a use
    memo.store(1000, r, false, n, false);
    EXPECT_EQ(memo.size(), 512u);
    EXPECT_TRUE(memo.contains(0));
    EXPECT_FALSE(memo.contains(1));
    memo.store(5, r, false, n, false);  // an existing key removes nothing
    EXPECT_EQ(memo.size(), 512u);
    EXPECT_TRUE(memo.contains(2));

    // ties: the first in table order goes
    LayoutMemo tied;
    // insert returns a reference to the entry, and writing last_use through it gives all 512
    // entries the same stamp.
    for (std::uint64_t k = 0; k < 512; ++k) tied.insert(k).last_use = 1;
    tied.insert(9999);
    EXPECT_FALSE(tied.contains(0));
    EXPECT_TRUE(tied.contains(1));
}

// Eviction against a plain model: slots in table order, the least stamp leaves (ties: first
// slot), the newcomer takes its slot. Random lookups and stores over more keys than fit, with
// stamps rewritten through insert's reference now and then.
TEST(Memo, EvictionMatchesLeastRecentlyUsedScan) {
    struct Slot {
        std::uint64_t key, stamp;
    };
    std::vector<Slot> model;
    std::uint64_t tick = 0;
    // Model of one memo access. The tick advances even for a lookup that finds nothing, and create
    // tells a store or insert from a lookup, which adds no slot.
    auto touch = [&](std::uint64_t key, bool create) {
        ++tick;
        for (auto& s : model)
            if (s.key == key) return (void)(s.stamp = tick);
        if (!create) return;
        if (model.size() < LayoutMemo::kCapacity) return model.push_back({key, tick});
        std::size_t oldest = 0;
        // Starting at slot 0 with a strict comparison keeps the earliest slot among equal stamps.
        for (std::size_t i = 1; i < model.size(); ++i)
            if (model[i].stamp < model[oldest].stamp) oldest = i;
        model[oldest] = {key, tick};
    };
    std::mt19937 rng(7);
    LayoutMemo memo;
    const LayoutNode n{{}, {0, 0, 3, 1}, 3, 1};
    for (int step = 0; step < 20000; ++step) {
        // 700 possible keys against 512 slots keep evictions coming once the table is full.
        const std::uint64_t key = rng() % 700;
        switch (rng() % 9) {
            case 0: {
                // A caller restamps an entry it created.
                const std::uint64_t stamp = rng() % (tick + 1);
                // touch runs first so that the model makes its slot, and evicts if it must,
                // exactly where insert does; the chosen stamp then overwrites the fresh one on
                // both sides. Stamps range from 0 to the tick before this step, so they can
                // collide with existing ones and exercise ties.
                touch(key, true);
                memo.insert(key).last_use = stamp;
                for (auto& s : model)
                    if (s.key == key) s.stamp = stamp;
                break;
            }
            case 1:
            case 2:
            case 3:
                touch(key, false);
                (void)memo.lookup(key, n.rect, false);
                break;
            default:
                touch(key, true);
                memo.store(key, n.rect, false, n, false);
        }
        // A full comparison costs a pass over the model, so it runs every 97 steps and then on
        // each of the last 99. Equal sizes plus every model key being present mean that both hold
        // the same keys.
        if (step % 97 == 0 || step > 19900) {
            ASSERT_EQ(memo.size(), model.size()) << step;
            for (const auto& s : model) ASSERT_TRUE(memo.contains(s.key)) << "step " << step << " key " << s.key;
        }
    }
}

// Builds a random subtree. Below depth 2 the kind is limited to 0 or 1, text or button, so the
// recursion ends at depth 3 at the latest.
E random_tree(FrameArena& a, std::mt19937& rng, int depth, std::uint64_t& next_key) {
    std::uniform_int_distribution<int> kind(0, depth > 2 ? 1 : 4);
    E e = [&] {
        switch (kind(rng)) {
            // The std::string is a temporary that dies with this statement, hence the copy into
            // the arena the element lives in.
            case 0: return text<Msg>(a, a.copy(std::string(static_cast<std::size_t>(rng() % 7), 'w')));
            case 1: return button<Msg>(a, "ok", 1);
            case 2: return row<Msg>(a);
            case 3: return column<Msg>(a);
            default: return wrap<Msg>(a);
        }
    }();
    if (e.core().is_container()) {
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) e = std::move(e).child(random_tree(a, rng, depth + 1, next_key));
        e.core().gap = static_cast<float>(rng() % 2);
        e.core().align = static_cast<Align>(rng() % 3);
        e.core().cross_align = static_cast<Align>(rng() % 3);
    }
    if (rng() % 3 == 0) e.core().width = Length::fill(1.0f + static_cast<float>(rng() % 2));
    // The counter is passed by reference through the whole recursion, so no two elements of a tree
    // share a key and compete for one entry.
    if (rng() % 2 == 0) e.core().cache_key = ++next_key;
    return e;
}

TEST(Memo, RandomKeyedTreesMatchLayoutsWithoutMemo) {
    std::mt19937 rng(12345);
    FrameArena a;
    std::uint64_t next_key = 0;
    auto tree = column<Msg>(a);
    for (int i = 0; i < 6; ++i) tree = std::move(tree).child(random_tree(a, rng, 0, next_key));
    LayoutMemo memo;
    for (int frame = 0; frame < 50; ++frame) {
        // Position changes from frame to frame while the size stays 30 by 40, so entries can be
        // reused at shifted, also fractional, positions. The terminal flag flips on every seventh
        // frame and forces recomputation in between.
        const Rect r{static_cast<float>(frame % 5) * 0.5f, static_cast<float>(frame % 3), 30, 40};
        Context with;
        with.memo = &memo;
        with.terminal = frame % 7 == 0;
        Context without;
        without.terminal = with.terminal;
        expect_same(ui::layout::layout_cached(tree.core(), r, with), ui::layout::layout_cached(tree.core(), r, without));
    }
    // Without a hit the comparisons above would only match fresh layouts against fresh layouts.
    EXPECT_GT(memo.hits(), 0u);
}

}  // namespace

namespace {
// Each child stores its index in rect.x so that lost or reordered nodes show up later. Every
// seventh child also gets i % 5 children of its own: none for i = 0, two for i = 7, four for i =
// 14.
LayoutNode wide_node(std::size_t children, float y) {
    LayoutNode n;
    n.rect = Rect{0, y, 1, 1};
    for (std::size_t i = 0; i < children; ++i) {
        n.children.push_back(LayoutNode{});
        n.children.back().rect.x = static_cast<float>(i);
        if (i % 7 == 0) n.children.back().children.resize(i % 5);
    }
    return n;
}
}  // namespace

// Child lists recycle through per-thread lists: lists of every size, grown, copied and moved,
// made on one thread and dropped on others (also after those threads' lists are gone), keep
// their contents.
TEST(Memo, NodeListsCrossThreads) {
    std::vector<LayoutNode> made;
    for (std::size_t n : {0, 1, 2, 3, 17, 100, 1000, 5000}) made.push_back(wide_node(n, static_cast<float>(n)));
    std::vector<LayoutNode> copies = made;
    std::thread([&] {
        for (int round = 0; round < 3; ++round) {
            std::vector<LayoutNode> local;
            for (std::size_t n : {5, 60, 2000}) local.push_back(wide_node(n, 1));
            // Three rounds of three nodes join the eight copies already there, giving the 17
            // checked below. The nodes are made here but released on the main thread.
            copies.insert(copies.end(), local.begin(), local.end());
        }
        made.clear();  // freed into this thread's lists, which end with it
    }).join();
    std::thread([&] {
        // Thread-local objects are destroyed in reverse order of construction. held is constructed
        // before it receives any node, so its nodes are released very late in the thread's exit.
        thread_local std::vector<LayoutNode> held;
        held = copies;
    }).join();
    ASSERT_EQ(copies.size(), 17u);
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t n = std::vector<std::size_t>{0, 1, 2, 3, 17, 100, 1000, 5000}[i];
        ASSERT_EQ(copies[i].children.size(), n);
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(copies[i].children[k].rect.x, static_cast<float>(k));
        EXPECT_EQ(copies[i].rect.y, static_cast<float>(n));
    }
}

// A subtree served by the memo shares one block among its lists: changing, moving and copying
// its lists and nodes keeps every value and frees everything (checked under the sanitizers).
TEST(Memo, CopiedSubtreesStayOrdinaryValues) {
    FrameArena a;
    // A column with two children, a text and a row that holds one text; the counts checked later
    // follow from this shape.
    auto inner = [&] { return column<Msg>(a).child(text<Msg>(a, "x")).child(row<Msg>(a).child(text<Msg>(a, "yy"))); };
    auto tree = row<Msg>(a).child(inner()).child(text<Msg>(a, "z")).child(inner());
    tree.core().cache_key = 11;
    LayoutMemo memo;
    Context ctx;
    ctx.memo = &memo;
    const Rect r{2, 3, 20, 4};
    // The first call misses and stores, so this tree is computed and serves as the reference for
    // the copies.
    const LayoutNode fresh = ui::layout::layout_cached(tree.core(), r, ctx);
    // Only the root carries a key, so a served copy raises the count by exactly one; the check
    // proves that each tree used below really came from the memo.
    auto hit = [&] {
        const auto before = memo.hits();
        LayoutNode n = ui::layout::layout_cached(tree.core(), r, ctx);
        EXPECT_EQ(memo.hits(), before + 1);
        return n;
    };
    expect_same(hit(), fresh);

    // Grown, shrunk and cleared lists inside the copy; the root's list grown.
    LayoutNode grown = hit();
    grown.children[0].children.push_back(LayoutNode{{}, {1, 1, 1, 1}, 1, 1});
    grown.children[2].children[1].children.resize(3);
    grown.children[0].children[1].children.clear();
    // The argument lies inside the list that is growing, so it must be copied before the old
    // storage goes away.
    grown.children.emplace_back(grown.children[0]);
    ASSERT_EQ(grown.children.size(), 4u);
    EXPECT_EQ(grown.children[0].children.size(), 3u);
    EXPECT_EQ(grown.children[3].children.size(), 3u);
    EXPECT_EQ(grown.children[3].children[2].rect, (Rect{1, 1, 1, 1}));
    EXPECT_EQ(grown.children[2].children[1].children.size(), 3u);
    EXPECT_TRUE(grown.children[0].children[1].children.empty());
    expect_same(grown.children[1], fresh.children[1]);

    // Nodes moved out of a copy outlive it; copies and assignments are deep.
    LayoutNode taken;
    std::vector<LayoutNode> kept;
    {
        LayoutNode h = hit();
        // The source is read again after this move: it is copied into kept, compared with fresh
        // and indexed. The test thus counts on a list inside a memo copy still holding its nodes
        // here.
        taken = std::move(h.children[2]);
        kept.push_back(h);
        h.children[0] = std::move(h.children[2].children[1]);
        // Child 0 is by now the inner row with its single text, so the former leaf "z" receives
        // one child, which is the 1 checked through moved.
        h.children[1].children = h.children[0].children;
        LayoutNode::List moved = std::move(h.children);
        EXPECT_EQ(moved.size(), 3u);
        EXPECT_EQ(moved[1].children.size(), 1u);
    }
    expect_same(taken, fresh.children[2]);
    expect_same(kept[0], fresh);
    LayoutNode::List swapped = hit().children;
    // Exchanges a list taken from a temporary copy with one held by an independent copy; both must
    // stay usable after their origins are gone.
    swapped.swap(kept[0].children);
    EXPECT_EQ(swapped.size(), 3u);
    EXPECT_EQ(swapped.at(2).children.size(), 2u);
    EXPECT_THROW((void)swapped.at(3), std::out_of_range);
    swapped.pop_back();
    EXPECT_EQ(swapped.size(), 2u);
}
