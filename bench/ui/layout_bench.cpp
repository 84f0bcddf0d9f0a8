// ui-layout-bench: the layout engine against Yoga on the same 10,000-node structure, the memo
// against no memo, and warm text wrapping against a plain hash map of line lists. Prints our
// figure, the reference's from the same run and their ratio (ours / reference; lower is better).
#include <ui/element/element.hpp>
#include <ui/layout/layout.hpp>
#include <ui/layout/memo.hpp>
#include <ui/layout/text.hpp>

#include <Yoga.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <bench/timing.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace ui::element;
namespace L = ui::layout;
using Msg = int;
using E = Element<Msg>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 1428;  // 7 elements a row: 9,996 + the root

// Results are stored here because a volatile write must be carried out, which keeps the compiler
// from dropping a timed call whose result is otherwise unused.
volatile float g_sink;

// Calls f `runs` times and keeps the shortest time, since other load on the machine can only add
// to a run. With `runs` at 0 the start value 1e300 comes back.
template <class F>
double best_ms(int runs, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

void report(const char* what, double ours, double ref) {
    std::printf("%-48s ours %9.3f ms  reference %9.3f ms  ratio %.3f\n", what, ours, ref, ours / ref);
}

std::string label_of(int i) { return "item " + std::to_string(i) + " of the list"; }

// Builds the tree that build_yoga mirrors. Each row holds a label, a button, a filling spacer and
// a column of two texts. Labels made on the fly are copied into the arena because the std::string
// behind them dies at the end of the statement, so the tree must not outlive `a`.
E build_tree(FrameArena& a, bool keyed) {
    auto root = column<Msg>(a);
    root.core().padding = Padding{1, 1, 1, 1};
    root.core().gap = 1;
    for (int i = 0; i < kRows; ++i) {
        auto spacer_e = spacer<Msg>(a);
        spacer_e.core().width = Length::fill(1);
        auto r = row<Msg>(a)
                     .child(text<Msg>(a, a.copy(label_of(i))))
                     .child(button<Msg>(a, "open", 0))
                     .child(std::move(spacer_e))
                     .child(column<Msg>(a).child(text<Msg>(a, "size")).child(text<Msg>(a, a.copy(std::to_string(i)))));
        r.core().gap = 1;
        r.core().cross_align = Align::Center;
        root = std::move(root).child(std::move(r));
    }
    if (!keyed) return root;
    // Keyed groups of 14 rows (102 keys, within the memo's 512 entries).
    auto keyed_root = column<Msg>(a);
    // The groups repeat the flat root's padding, and the gap of 1 is set both between groups and
    // inside them, so regrouping leaves the spacing of the rows as it was.
    keyed_root.core().padding = Padding{1, 1, 1, 1};
    keyed_root.core().gap = 1;
    auto& rows = root.core().children_list();
    // Rows are moved out of the flat root, which is dropped afterwards. 1,428 rows give exactly
    // 102 groups: the last has g = 101 and takes rows 1414 to 1427. The min below would cut a
    // final group short if kRows were no multiple of 14.
    for (std::size_t g = 0; g * 14 < rows.size(); ++g) {
        auto group = column<Msg>(a);
        group.core().gap = 1;
        // Keys run from 1 to 102, a different one for each group, since the key is what tells the
        // groups apart in the memo.
        group.core().cache_key = g + 1;
        for (std::size_t k = g * 14; k < std::min(rows.size(), g * 14 + 14); ++k) {
            group = std::move(group).child(E(std::move(rows[k])));
        }
        keyed_root = std::move(keyed_root).child(std::move(group));
    }
    return keyed_root;
}

struct Leaf {
    float w, h;
};

// Yoga's measure callback. It ignores the offered width, height and modes and returns the size
// stored in the node's context, so the reference spends next to no time on text while laying out.
YGSize measure(YGNodeRef node, float, YGMeasureMode, float, YGMeasureMode) {
    const auto* l = static_cast<const Leaf*>(YGNodeGetContext(node));
    return YGSize{l->w, l->h};
}

// Takes the next free slot of `leaves` and hands Yoga a pointer into it. The vector must therefore
// already have its full size and must not reallocate while the nodes live. A margin of 1 before
// every leaf but the first plays the part of our `gap`.
YGNodeRef leaf(std::vector<Leaf>& leaves, std::size_t& next, float w, float h, bool first, bool row_gap) {
    YGNodeRef n = YGNodeNew();
    leaves[next] = Leaf{w, h};
    YGNodeSetContext(n, &leaves[next++]);
    YGNodeSetMeasureFunc(n, &measure);
    if (!first) YGNodeStyleSetMargin(n, row_gap ? YGEdgeLeft : YGEdgeTop, 1);
    return n;
}

// Uses four slots of `leaves` per row: label, button and the two texts of the column. The caller
// has to provide kRows * 4 of them. The returned tree belongs to the caller, who frees it with
// YGNodeFreeRecursive.
YGNodeRef build_yoga(std::vector<Leaf>& leaves) {
    std::size_t next = 0;
    YGNodeRef root = YGNodeNew();
    YGNodeStyleSetFlexDirection(root, YGFlexDirectionColumn);
    YGNodeStyleSetPadding(root, YGEdgeAll, 1);
    for (int i = 0; i < kRows; ++i) {
        YGNodeRef r = YGNodeNew();
        YGNodeStyleSetFlexDirection(r, YGFlexDirectionRow);
        YGNodeStyleSetAlignItems(r, YGAlignCenter);
        YGNodeStyleSetFlexShrink(r, 0);
        // Only rows after the first get the margin. With rows 2 high the content comes to 1,428 *
        // 2 + 1,427 margins + 2 of padding = 4,285.
        if (i > 0) YGNodeStyleSetMargin(r, YGEdgeTop, 1);
        // Leaves measured with our own natural sizes.
        const std::string s = label_of(i);
        YGNodeInsertChild(r, leaf(leaves, next, L::text::text_width(s, 0), 1, true, true), 0);
        YGNodeInsertChild(r, leaf(leaves, next, 8, 1, false, true), 1);
        // The spacer gets neither a context nor a measure function. dirty_leaves relies on the
        // missing context to pass over it.
        YGNodeRef sp = YGNodeNew();
        YGNodeStyleSetFlexGrow(sp, 1);
        YGNodeStyleSetMargin(sp, YGEdgeLeft, 1);
        YGNodeInsertChild(r, sp, 2);
        YGNodeRef col = YGNodeNew();
        YGNodeStyleSetFlexDirection(col, YGFlexDirectionColumn);
        YGNodeStyleSetMargin(col, YGEdgeLeft, 1);
        // Both texts are passed as `first`, so no margin separates them and the column is 2 high.
        YGNodeInsertChild(col, leaf(leaves, next, 4, 1, true, false), 0);
        YGNodeInsertChild(col, leaf(leaves, next, L::text::text_width(std::to_string(i), 0), 1, true, false), 1);
        YGNodeInsertChild(r, col, 3);
        YGNodeInsertChild(root, r, static_cast<std::uint32_t>(i));
    }
    return root;
}

// Yoga keeps its results and would skip an unchanged tree, so a repeated layout has to be forced.
// Marking a leaf dirty also marks its ancestors. Yoga accepts the call only on leaves with a
// measure function, hence the context check.
void dirty_leaves(YGNodeRef n) {
    const std::uint32_t c = YGNodeGetChildCount(n);
    if (c == 0) {
        if (YGNodeGetContext(n)) YGNodeMarkDirty(n);
        return;
    }
    for (std::uint32_t i = 0; i < c; ++i) dirty_leaves(YGNodeGetChild(n, i));
}


// `ui-layout-bench --digest`: one number over the layouts and sizes of random trees of every
// kind (proportional and cell text, wrapping, scaled, padded, keyed through a memo across
// frames, scrolled, in window and terminal frames). A change meant to leave every result as it
// was must print the same number before and after.
namespace digest {

// Made-up advances that need no font and are the same for every font id. They are fractions of
// different sizes, so that mistakes in summing or rounding show up in the digest.
float fake_advance(char32_t c, L::text::FontId) {
    if (c == U'i') return 0.25f;
    if (c == U'W') return 0.75f;
    if (c == U'中') return 1.5f;
    return 0.55f;
}
// The plain sum of the advances, so a string's width agrees with that of its characters: "iii" is
// 0.75 and "中文" is 1.5 + 0.55 = 2.05.
float fake_width(std::string_view s, L::text::FontId f) {
    float w = 0.0f;
    for (char32_t c : L::text::code_points(s)) w += fake_advance(c, f);
    return w;
}

// A linear congruential generator that relies on unsigned 64-bit wrap-around and returns the upper
// 31 bits, the low ones being the weaker. Every draw moves the state, so adding, removing or
// reordering a draw changes all trees after it and with them the digest.
struct Rng {
    std::uint64_t s;
    std::uint32_t operator()() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(s >> 33);
    }
    // n must not be 0, as it is the divisor.
    std::uint32_t below(std::uint32_t n) { return (*this)() % n; }
};

// Joins zero to seven pieces with spaces. The result may be empty, and it can hold runs of spaces,
// hard line breaks and characters of several bytes, the edge cases of wrapping.
std::string words(Rng& r) {
    static constexpr const char* kWords[] = {"a", "iii", "WWW", "word", "中文", "  ", "longerword", "x\ny", "\n", "é"};
    std::string s;
    const std::uint32_t n = r.below(8);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += kWords[r.below(10)];
    }
    return s;
}

// One in five is fixed, from 0 to 8.25 in steps of 0.75, one in five fills with weight 1 to 3, and
// the rest keep the default. Fixed zero widths are thus among the cases.
Length length(Rng& r) {
    switch (r.below(5)) {
        case 0: return Length::fixed(static_cast<float>(r.below(12)) * 0.75f);
        case 1: return Length::fill(1.0f + static_cast<float>(r.below(3)));
        default: return Length{};
    }
}

E tree(FrameArena& a, Rng& r, int depth, std::uint32_t keys);

// Draws layout and text properties for a finished element. tree calls it after the children are
// added, so a parent's draws follow those of its children.
void style(E& e, Rng& r) {
    auto& c = e.core();
    c.width = length(r);
    c.height = length(r);
    if (r.below(3) == 0)
        c.padding = Padding{static_cast<float>(r.below(3)) * 0.5f, static_cast<float>(r.below(2)),
                            static_cast<float>(r.below(2)), static_cast<float>(r.below(3)) * 0.25f};
    c.gap = static_cast<float>(r.below(3)) * 0.5f;
    c.align = static_cast<Align>(r.below(3));
    c.cross_align = static_cast<Align>(r.below(3));
    if (r.below(3) == 0) c.font = static_cast<std::uint16_t>(r.below(2) ? 7 : 0);
    c.bold = r.below(4) == 0;
    c.italic = r.below(5) == 0;
}

E wrapped(FrameArena& a, Rng& r) {
    E e = text<Msg>(a, a.copy(words(r)));
    std::get<TextPayload>(e.core().payload).wrap = true;
    return e;
}

E leaf(FrameArena& a, Rng& r) {
    switch (r.below(10)) {
        case 0:
        case 1: return text<Msg>(a, a.copy(words(r)));
        case 2: {
            E e = wrapped(a, r);
            if (r.below(3) == 0) e.core().extras_record().text_scale = 1.0f + static_cast<float>(r.below(3)) * 0.5f;
            return e;
        }
        case 3: {
            // The arena hands out raw storage, so both spans are constructed in place before their
            // fields are set. They live in the arena because the element is given only a std::span
            // over them.
            auto* list = static_cast<TextSpan*>(a.allocate(sizeof(TextSpan) * 2, alignof(TextSpan)));
            ::new (list) TextSpan{};
            ::new (list + 1) TextSpan{};
            list[0].text = a.copy(words(r));
            list[1].text = a.copy(words(r));
            list[1].bold = true;
            return spans<Msg>(a, std::span<const TextSpan>(list, 2));
        }
        case 4: return button<Msg>(a, a.copy(words(r)), 0);
        case 5: return checkbox<Msg>(a, a.copy(words(r)), true, 0);
        case 6: return spacer<Msg>(a);
        case 7: return icon<Msg>(a, "M0 0L1 1", 1.0f);
        case 8: return image<Msg>(a, gfx::bitmap::Bitmap{}, r.below(200), r.below(100));
        default: return wrapped(a, r);
    }
}

// Builds a random element, its children and then its style. Beyond depth 3 only leaves are made,
// which ends the recursion; above that, one draw in three gives a leaf as well. `keys` is the
// number of different cache keys to choose from, and 0 turns keying off.
E tree(FrameArena& a, Rng& r, int depth, std::uint32_t keys) {
    E e = [&] {
        if (depth > 3 || r.below(3) == 0) return leaf(a, r);
        switch (r.below(6)) {
            case 0: return column<Msg>(a);
            case 1: return row<Msg>(a);
            case 2: return wrap<Msg>(a);
            case 3: return stack<Msg>(a);
            case 4: {
                E s = scroll<Msg>(a, tree(a, r, depth + 1, keys));
                if (r.below(2)) std::get<ScrollPayload>(s.core().payload).horizontal = true;
                return s;
            }
            default: return row<Msg>(a);
        }
    }();
    if (e.core().is_container()) {
        const std::uint32_t n = r.below(6);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (keys && r.below(3) == 0) {
                // A keyed subtree is a function of its key.
                const std::uint64_t key = 1 + r.below(keys);
                // The subtree draws from a generator seeded by the key, so the outer sequence
                // moves on by the key's draw alone, whatever the size of the subtree. Passing 0
                // for `keys` keeps further keyed elements out of it.
                Rng kr{key * 0x9E3779B97F4A7C15ull};
                E k = tree(a, kr, depth + 1, 0);
                k.core().cache_key = key;
                e = std::move(e).child(std::move(k));
            } else {
                e = std::move(e).child(tree(a, r, depth + 1, keys));
            }
        }
    }
    style(e, r);
    return e;
}

struct Hash {
    std::uint64_t h = 1469598103934665603ull;
    // Mixes in the value byte by byte, lowest first, with an xor followed by a multiplication. The
    // multiplication makes the order of the values count, not just the set of them.
    void add(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    }
    // Hashes the exact bits, so even a difference in the last place changes the digest, and so
    // does 0.0 turning into -0.0.
    void add(float f) { add(std::bit_cast<std::uint32_t>(f)); }
    void node(const L::LayoutNode& n) {
        add(n.rect.x);
        add(n.rect.y);
        add(n.rect.w);
        add(n.rect.h);
        add(n.content_w);
        add(n.content_h);
        // The number of children goes in before the children themselves, so trees with the same
        // rectangles but different nesting give different input to the hash.
        add(static_cast<std::uint32_t>(n.children.size()));
        for (const auto& c : n.children) node(c);
    }
    // Hashes the natural size and the size at four widths: none at all, a narrow one, a random one
    // from 0 to 59 and a wide one. It draws one number per element, so the order of the walk is
    // part of the result.
    void sizes(const ElementCore& e, Rng& r) {
        const auto n = L::intrinsic_size(e);
        add(n.first);
        add(n.second);
        for (float w : {0.0f, 3.5f, static_cast<float>(r.below(60)), 200.0f}) {
            const auto s = L::height_for_width(e, w);
            add(s.first);
            add(s.second);
        }
        if (e.is_container())
            for (const auto& c : e.children_list()) sizes(c, r);
        // A scroll keeps its child in the payload, so the child is visited separately from the
        // children list.
        if (const auto* s = std::get_if<ScrollPayload>(&e.payload); s && s->child) sizes(*s->child, r);
    }
};

// Gives scrolls a fixed, non-zero offset wherever the content overflows: half of the overflow
// across and a quarter down. Content of 100 x 90 in a 60 x 50 rectangle is offset by 20 and 10.
// Content that fits stays at 0.
L::ScrollOffset resolve(void*, const ElementCore&, const L::Rect& rect, float cw, float ch) {
    return {std::max(cw - rect.w, 0.0f) * 0.5f, std::max(ch - rect.h, 0.0f) * 0.25f};
}

int run() {
    // The metrics are set first and the caches emptied after, so that no width measured with other
    // metrics gets into the digest.
    L::text::set_metrics({&fake_width, &fake_advance});
    L::text::clear_thread_caches();
    Hash h;
    // Declared outside the loop so that keyed subtrees of earlier frames can be found again,
    // although the arena they were built in is gone by then.
    L::LayoutMemo memo;
    for (int frame = 0; frame < 1500; ++frame) {
        FrameArena a;
        Rng r{static_cast<std::uint64_t>(frame) + 1};
        {
            // The root lives in a block of its own so that it is destroyed before the arena is
            // reset.
            E root = column<Msg>(a);
            for (int i = 0; i < 30; ++i) root = std::move(root).child(tree(a, r, 0, 900));
            if (frame % 3 == 0) root.core().cross_align = Align::Center;
            // Terminal mode, centring and the rectangle repeat with different periods (5, 3, 4, 7,
            // 90 and 13 frames), so the frames run through many combinations of them.
            L::Context with;
            with.memo = &memo;
            with.terminal = frame % 5 == 0;
            with.resolve_scroll = &resolve;
            const L::Rect rect{static_cast<float>(frame % 4) * 0.5f, static_cast<float>(frame % 7),
                               20.0f + static_cast<float>(frame % 90), 30.0f + static_cast<float>(frame % 13)};
            h.node(L::layout_cached(root.core(), rect, with));
            // The same tree is laid out again without the memo. Both results enter the hash, so a
            // change in either path alters the number.
            L::Context without = with;
            without.memo = nullptr;
            h.node(L::layout_cached(root.core(), rect, without));
            h.sizes(root.core(), r);
        }
        a.reset();
    }
    // The hits are printed beside the digest but are not part of it. They tell whether the memo
    // was used at all.
    std::printf("layout digest %016llx, memo hits %llu\n", static_cast<unsigned long long>(h.h),
                static_cast<unsigned long long>(memo.hits()));
    return 0;
}

}  // namespace digest

// `ui-layout-bench --rows`: the frame bench's big screen for the layout alone: 1,000 keyed rows
// of 10 elements in a Scroll, 200 × 60 cells, through a memo of 512 entries that they cycle
// through (no hits). Prints the best µs per layout of several rounds.
namespace rows {

int run() {
    FrameArena a;
    auto rows = column<Msg>(a);
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        auto sp = spacer<Msg>(a);
        sp.core().width = Length::fill(1);
        auto fixed = [](E e, float w) {
            e.core().width = Length::fixed(w);
            return e;
        };
        // The fixed widths add up to 56 and the nine gaps to 9, which leaves 135 of a 200 wide row
        // to the spacer.
        auto r = row<Msg>(a)
                     .child(fixed(checkbox<Msg>(a, "", false, 0), 3))
                     .child(fixed(text<Msg>(a, a.copy("row " + n)), 9))
                     .child(fixed(text<Msg>(a, a.copy("a" + n)), 6))
                     .child(fixed(text<Msg>(a, a.copy("b" + n)), 6))
                     .child(fixed(text<Msg>(a, a.copy("c" + n)), 6))
                     .child(std::move(sp))
                     .child(fixed(text<Msg>(a, "off"), 4))
                     .child(fixed(text<Msg>(a, "edits 0"), 10))
                     .child(fixed(button<Msg>(a, "edit", 0), 6))
                     .child(fixed(button<Msg>(a, "drop", 0), 6));
        r.core().gap = 1;
        r.core().height = Length::fixed(1);
        // Multiplying by an odd number modulo 2^64 maps different rows to different values, so no
        // two rows share a key. Row 0 gets 1.
        r.core().cache_key = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 1;
        rows = std::move(rows).child(std::move(r));
    }
    E root = scroll<Msg>(a, std::move(rows));
    L::LayoutMemo memo;
    L::Context ctx;
    ctx.memo = &memo;
    const L::Rect viewport{0, 0, 200, 60};
    double best = 1e300;
    for (int round = 0; round < 20; ++round) {
        const double ms = best_ms(1, [&] {
            for (int k = 0; k < 100; ++k) g_sink = L::layout_cached(root.core(), viewport, ctx).rect.w;
        });
        // One round times 100 layouts together, so milliseconds * 1000 / 100 gives the
        // microseconds of one layout. The first round also pays for filling the caches, and taking
        // the minimum drops it.
        best = std::min(best, ms * 10.0);
    }
    std::printf("1,000 keyed rows in a Scroll, memo cycling: %.1f µs a layout (memo hits %llu)\n", best,
                static_cast<unsigned long long>(memo.hits()));
    return 0;
}

}  // namespace rows

}  // namespace

// Either option runs its own mode and ends the program. Without one of them the comparisons with
// the references are run.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--rows") return rows::run();
    if (argc > 1 && std::string(argv[1]) == "--digest") return digest::run();

    const L::Rect viewport{0, 0, 120, 5000};
    L::Context ctx;
    // Sized in full up front because the Yoga nodes point into it. It is filled anew by each
    // build_yoga, so only one Yoga tree may be in use at a time.
    std::vector<Leaf> leaves(static_cast<std::size_t>(kRows) * 4);

    // Prebuilt trees.
    FrameArena arena;
    // The layout right after this is not timed. It leaves the text caches filled, so the timed
    // runs measure layout rather than first-time text measuring.
    E tree = build_tree(arena, false);
    (void)L::layout_cached(tree.core(), viewport, ctx);
    const double ours_pre = best_ms(20, [&] { g_sink = L::layout_cached(tree.core(), viewport, ctx).rect.w; });
    YGNodeRef yroot = build_yoga(leaves);
    YGNodeCalculateLayout(yroot, 120, YGUndefined, YGDirectionLTR);
    const double yoga_pre = best_ms(20, [&] {
        // Marking the leaves is timed with the layout, as Yoga would otherwise answer from its
        // previous result.
        dirty_leaves(yroot);
        YGNodeCalculateLayout(yroot, 120, YGUndefined, YGDirectionLTR);
        g_sink = YGNodeLayoutGetHeight(yroot);
    });
    YGNodeFreeRecursive(yroot);
    report("10,000 elements, prebuilt", ours_pre, yoga_pre);

    // Built per frame.
    const double ours_built = best_ms(20, [&] {
        FrameArena a;
        // The timing covers building, layout and teardown: `t` is destroyed before `a`, both
        // inside the timed call. The Yoga side frees its nodes inside its call for the same
        // reason.
        E t = build_tree(a, false);
        g_sink = L::layout_cached(t.core(), viewport, ctx).rect.w;
    });
    const double yoga_built = best_ms(20, [&] {
        YGNodeRef r = build_yoga(leaves);
        YGNodeCalculateLayout(r, 120, YGUndefined, YGDirectionLTR);
        g_sink = YGNodeLayoutGetHeight(r);
        YGNodeFreeRecursive(r);
    });
    report("10,000 elements, built per frame", ours_built, yoga_built);

    // Keyed rows, the tree moved by one row each frame; the two taken in turns.
    FrameArena ka;
    E keyed = build_tree(ka, true);
    L::LayoutMemo memo;
    L::Context with_memo;
    with_memo.memo = &memo;
    int frame = 0;
    (void)L::layout_cached(keyed.core(), viewport, with_memo);
    const auto [memo_ms, none_ms] = bench::pair_ms(
        20,
        [&] {
            const L::Rect r{0, static_cast<float>(++frame % 2), 120, 5000};
            g_sink = L::layout_cached(keyed.core(), r, with_memo).rect.w;
        },
        [&] {
            const L::Rect r{0, static_cast<float>(++frame % 2), 120, 5000};
            g_sink = L::layout_cached(keyed.core(), r, ctx).rect.w;
        });
    report("keyed rows moved a row: memo vs none", memo_ms, none_ms);

    // 2,000 different texts of 200 characters, wrapped at width 60.
    std::vector<std::string> texts;
    // Each text starts with its own number and a space, so no two are equal. Text 0 begins "0 a bb
    // ccc". All characters are ASCII, so cutting at 200 bytes gives 200 characters.
    for (int i = 0; i < 2000; ++i) {
        std::string s = std::to_string(i);
        for (int w = 0; s.size() < 200; ++w) {
            s.push_back(' ');
            s.append(static_cast<std::size_t>(1 + (i + w) % 9), static_cast<char>('a' + (i + w) % 26));
        }
        s.resize(200);
        texts.push_back(std::move(s));
    }
    UErrorCode status = U_ZERO_ERROR;
    // Created once outside the timing and pointed at each text in turn, so the cost of loading the
    // break rules is not charged to ICU.
    std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
    for (const L::text::FontId font : {L::text::FontId{0}, L::text::FontId{7}}) {
        const char* const metric = font == 0 ? "cells" : "font 7";
        // Warm: every list cached, against the same lookups in a plain map of line lists.
        L::text::clear_thread_caches();
        std::unordered_map<std::string, std::shared_ptr<const L::text::Lines>> map;
        // These calls fill our cache and the reference's map in one go, so both hold lists for the
        // same texts before the timing starts.
        for (const auto& t : texts) map.emplace(t, L::text::wrap_text(t, 60, font));
        const auto [warm, plain] = bench::pair_ms(
            20,
            [&] {
                for (const auto& t : texts) g_sink = static_cast<float>(L::text::wrap_text(t, 60, font)->size());
            },
            [&] {
                // Every text was put into the map above, so find cannot miss and its result is
                // used unchecked.
                for (const auto& t : texts) g_sink = static_cast<float>(map.find(t)->second->size());
            });
        report(("2,000 warm wraps (" + std::string(metric) + ") vs unordered_map").c_str(), warm, plain);

        // Cold: every cache emptied first, against ICU's line breaker with the same widths (measured
        // cold as well), a greedy fill.
        const auto [cold, icu_ms] = bench::pair_ms(
            10,
            [&] {
                L::text::clear_thread_caches();
                for (const auto& t : texts) g_sink = static_cast<float>(L::text::wrap_text(t, 60, font)->size());
            },
            [&] {
                // Emptied here as well, because text_width below would otherwise profit from
                // widths cached by our own turn.
                L::text::clear_thread_caches();
                for (const auto& t : texts) {
                    // ICU works on UTF-16, so converting the text, and each segment back, counts
                    // towards its time. The iterator reads from `u` without copying it, so `u` has
                    // to live through the loop.
                    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(t);
                    bi->setText(u);
                    // Starts with one empty line so that lines.back() is valid for the first
                    // segment.
                    std::vector<std::string> lines(1);
                    float x = 0;
                    std::int32_t prev = bi->first();
                    for (std::int32_t b = bi->next(); b != icu::BreakIterator::DONE; prev = b, b = bi->next()) {
                        // A fresh string for each segment, since toUTF8String appends to what is
                        // there.
                        std::string seg;
                        u.tempSubStringBetween(prev, b).toUTF8String(seg);
                        const float w = L::text::text_width(seg, font);
                        // With x at 55, a segment of 5 still fits at exactly 60 and one of 6
                        // starts a new line. The test for x > 0 lets a segment wider than the
                        // limit stay on an empty line instead of leaving a blank one before it.
                        if (x > 0 && x + w > 60) {
                            lines.emplace_back();
                            x = 0;
                        }
                        lines.back() += seg;
                        x += w;
                    }
                    g_sink = static_cast<float>(lines.size());
                }
            });
        report(("2,000 cold wraps (" + std::string(metric) + ") vs ICU line breaks").c_str(), cold, icu_ms);
    }
    return 0;
}
