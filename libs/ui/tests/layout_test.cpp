/*
 * Builds small element trees, lays them out in given rectangles and compares the resulting node
 * rectangles, content sizes and measurement counts with expected numbers. A test makes its
 * elements from a FrameArena declared before them, so that they are destroyed before it, and sets
 * layout fields through core(). The tree then goes through lay, which wraps layout_cached and
 * returns a tree of LayoutNode whose children follow the order of the elements. The later tests
 * take their expectations from height_for_width, break_lines and measure_count instead of from
 * literals, which ties the layout pass to the pure measuring functions.
 */
#include <ui/element/element.hpp>
#include <ui/layout/layout.hpp>
#include <ui/layout/text.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace ui::element;
using ui::layout::Context;
using ui::layout::LayoutNode;
using ui::layout::Rect;

namespace {

using Msg = int;
using E = Element<Msg>;

// The std::string is a temporary that dies with the return statement, so its characters are copied
// into the arena, where they last as long as the arena's frame.
E label(FrameArena& a, int cells) { return text<Msg>(a, a.copy(std::string(static_cast<std::size_t>(cells), 'x'))); }
E sized(E e, Length w, Length h) {
    e.core().width = w;
    e.core().height = h;
    return e;
}
E spacer_of(FrameArena& a, Length w, Length h) { return sized(spacer<Msg>(a), w, h); }

// Lays out with a fresh Context in which nothing but the terminal flag is set, so a test that
// needs a scroll callback calls layout_cached itself. The const_cast is there because
// layout_cached takes a mutable core; callers must pass elements that were not declared const.
LayoutNode lay(const E& e, Rect r, bool terminal = false) {
    Context ctx;
    ctx.terminal = terminal;
    return ui::layout::layout_cached(const_cast<E&>(e).core(), r, ctx);
}

std::vector<float> widths(const LayoutNode& n) {
    std::vector<float> out;
    for (const auto& c : n.children) out.push_back(c.rect.w);
    return out;
}

TEST(Layout, RowShrinksAutoChildrenOnly) {
    FrameArena a;
    {
        // The natural widths add up to 40 in a row of 20, so each label shrinks in proportion to
        // its own width: 10 to 5, 10 to 5 and 20 to 10.
        auto r = row<Msg>(a).child(label(a, 10)).child(label(a, 10)).child(label(a, 20));
        EXPECT_EQ(widths(lay(r, {0, 0, 20, 1})), (std::vector<float>{5, 5, 10}));
    }
    {
        // The fixed child keeps its 10 cells and leaves 10 for labels that want 40, so they shrink
        // to a quarter: 2.5, 2.5 and 5.
        auto r = row<Msg>(a)
                     .child(spacer_of(a, Length::fixed(10), Length::fixed(1)))
                     .child(label(a, 10))
                     .child(label(a, 10))
                     .child(label(a, 20));
        EXPECT_EQ(widths(lay(r, {0, 0, 20, 1})), (std::vector<float>{10, 2.5f, 2.5f, 5}));
    }
    {
        // A fixed child wider than the row leaves nothing to share. The label drops to width 0,
        // not below, and its x stays at 30, past the row's right edge at 20.
        auto r = row<Msg>(a).child(spacer_of(a, Length::fixed(30), Length::fixed(1))).child(label(a, 10));
        const auto n = lay(r, {0, 0, 20, 1});
        EXPECT_EQ(widths(n), (std::vector<float>{30, 0}));
        EXPECT_EQ(n.children[1].rect.x, 30);
    }
    {
        // The label shrinks from 30 to the full 20, which leaves no free space, so the fill child
        // ends at 0 and not at a negative width.
        auto r = row<Msg>(a).child(label(a, 30)).child(spacer_of(a, Length::fill(1), Length::automatic()));
        EXPECT_EQ(lay(r, {0, 0, 20, 1}).children[1].rect.w, 0);
    }
}

TEST(Layout, FillSharesFreeSpaceAndIgnoresAlign) {
    FrameArena a;
    auto r = row<Msg>(a)
                 .child(spacer_of(a, Length::fill(1), Length::automatic()))
                 .child(spacer_of(a, Length::fill(3), Length::automatic()));
    r.core().align = Align::Center;
    // The 8 cells are split 1 to 3, giving 2 and 6, and positions start at the row's own x of 1,
    // so the second child begins at 3. The fills use up the slack, which leaves Center nothing to
    // shift.
    const auto n = lay(r, {1, 0, 8, 2});
    EXPECT_EQ(widths(n), (std::vector<float>{2, 6}));
    EXPECT_EQ(n.children[0].rect.x, 1);
    EXPECT_EQ(n.children[1].rect.x, 3);
}

TEST(Layout, CentreOffsetsFloorInTerminalFrames) {
    FrameArena a;
    auto c = column<Msg>(a).child(spacer_of(a, Length::fixed(1), Length::fixed(5)));
    c.core().align = Align::Center;
    // The slack is 10 - 5 = 5, so Center gives 2.5. A terminal frame has whole cells, hence the
    // same tree floors to 2 there, while End puts the child after the full slack of 5.
    EXPECT_EQ(lay(c, {0, 0, 4, 10}).children[0].rect.y, 2.5f);
    EXPECT_EQ(lay(c, {0, 0, 4, 10}, true).children[0].rect.y, 2.0f);
    c.core().align = Align::End;
    EXPECT_EQ(lay(c, {0, 0, 4, 10}).children[0].rect.y, 5.0f);
}

TEST(Layout, FixedCrossClampedMainNot) {
    FrameArena a;
    auto r = row<Msg>(a).child(spacer_of(a, Length::fixed(30), Length::fixed(10)));
    const auto n = lay(r, {0, 0, 20, 3});
    // In a row the main axis is horizontal: the width of 30 overflows the 20 available, but the
    // height of 10 is cut to the row's 3.
    EXPECT_EQ(n.children[0].rect, (Rect{0, 0, 30, 3}));
}

// With the default cross alignment the auto column is stretched to the row's height of 10. Once
// the row centres its children, the column keeps its natural two lines and moves down by (10 - 2)
// / 2 = 4.
TEST(Layout, AutoColumnInRowTakesHeightAtStartOnly) {
    FrameArena a;
    auto r = row<Msg>(a).child(column<Msg>(a).child(label(a, 3)).child(label(a, 3)));
    EXPECT_EQ(lay(r, {0, 0, 20, 10}).children[0].rect, (Rect{0, 0, 3, 10}));
    r.core().cross_align = Align::Center;
    EXPECT_EQ(lay(r, {0, 0, 20, 10}).children[0].rect, (Rect{0, 4, 3, 2}));
}

TEST(Layout, ColumnOverflowsAndPaddingAndGap) {
    FrameArena a;
    auto c = column<Msg>(a).child(label(a, 2)).child(label(a, 2)).child(label(a, 2));
    c.core().gap = 1;
    // The expected rectangle shows that the first value is the top and the last the left padding.
    // The third label sits at y = 1 + 2 * (1 + 1) = 5, beyond the column's height of 3, because
    // labels in a column overflow instead of shrinking.
    c.core().padding = Padding{1, 0, 0, 2};
    const auto n = lay(c, {0, 0, 10, 3});
    ASSERT_EQ(n.children.size(), 3u);
    EXPECT_EQ(n.children[2].rect, (Rect{2, 5, 2, 1}));
    auto empty = column<Msg>(a);
    // A container without children reports its own rectangle's size, 3 by 4, as its content size.
    const auto m = lay(empty, {1, 2, 3, 4});
    EXPECT_TRUE(m.children.empty());
    EXPECT_EQ(m.content_w, 3);
    EXPECT_EQ(m.content_h, 4);
}

TEST(Layout, StackIgnoresPadding) {
    FrameArena a;
    auto s = stack<Msg>(a).child(label(a, 1)).child(label(a, 2));
    s.core().padding = Padding{2, 2, 2, 2};
    const auto n = lay(s, {1, 1, 5, 5});
    for (const auto& c : n.children) EXPECT_EQ(c.rect, (Rect{1, 1, 5, 5}));
}

// Stands in for the runtime's scroll lookup: it writes the content height it is handed to the
// float behind runtime and answers with a fixed offset of 2 down. The caller must therefore put a
// float's address into the Context.
ui::layout::ScrollOffset offset_2(void* runtime, const ElementCore&, const Rect&, float, float ch) {
    *static_cast<float*>(runtime) = ch;
    return {0, 2};
}

TEST(Layout, ScrollFillsViewportButReportsContent) {
    FrameArena a;
    auto s = scroll<Msg>(a, column<Msg>(a).child(label(a, 1)).child(label(a, 1)).child(label(a, 1)));
    // The start value of -1 can't be a content height, so the check for 3 also proves that the
    // callback ran. Content of 3 is stretched to the viewport's 10, yet 3 is what is reported. The
    // offset of 2 is applied as given, though the content would fit, and moves the child to y =
    // -2.
    float seen = -1;
    Context ctx{&seen, &offset_2, false};
    const auto n = ui::layout::layout_cached(s.core(), {0, 0, 5, 10}, ctx);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(n.content_h, 3);
    ASSERT_EQ(n.children.size(), 1u);
    EXPECT_EQ(n.children[0].rect, (Rect{0, -2, 5, 10}));
}

TEST(Layout, TextSizes) {
    FrameArena a;
    auto t = text<Msg>(a, "ab\ncd");
    t.core().extras_record().text_scale = 2;
    EXPECT_EQ(ui::layout::intrinsic_size(t.core()), (ui::layout::Size{4, 2}));
    // "abc def" is exactly 7 cells, so width 7 breaks before "ghi" and gives two lines, while
    // width 11 holds the whole text on one.
    auto w = text<Msg>(a, "abc def ghi");
    std::get<TextPayload>(w.core().payload).wrap = true;
    EXPECT_EQ(ui::layout::height_for_width(w.core(), 7), (ui::layout::Size{7, 2}));
    EXPECT_EQ(ui::layout::height_for_width(w.core(), 11), (ui::layout::Size{11, 1}));
    EXPECT_EQ(ui::layout::intrinsic_size(button<Msg>(a, "ok", 1).core()), (ui::layout::Size{6, 1}));
}

TEST(Layout, RowChildTextHeightCountsEveryLine) {
    // Newlines at every place of texts up to and past the 8 bytes read as one word, and bytes
    // near "\n" (0x0a) that are not one.
    const std::vector<std::string> texts = {"",         "\n",        "a",          "a\n",        "\na",
                                            "ab\ncd",   "\n\n\n",    "abc\n\x0b\x09", "abcdefg\n",  "\nbcdefgh",
                                            "abcdefgh", "\n\n\n\n\n\n\n\n", "abcdefgh\n", "\n\n\n\n\n\n\n\n\n", "a\nb\nc\nd\ne\nf",
                                            "\x8a\x0a\x8a\x0a"};
    for (const auto& t : texts) {
        FrameArena a;
        // The local variable hides the function template of the same name even inside its own
        // initializer, so the call has to be qualified.
        auto row = ui::element::row<Msg>(a).child(text<Msg>(a, t));
        const auto n = lay(row, Rect{0, 0, 40, 30});
        ASSERT_EQ(n.children.size(), 1u);
        // The expected height is the number of newlines plus one. An empty text thus counts as one
        // line, and a trailing newline opens another: "a\n" is 2 high.
        const auto lines = static_cast<float>(std::count(t.begin(), t.end(), '\n') + 1);
        EXPECT_EQ(n.children[0].rect.h, lines) << testing::PrintToString(t);
        EXPECT_EQ(ui::layout::height_for_width(text<Msg>(a, t).core(), 40).second, lines) << testing::PrintToString(t);
    }
}

TEST(Layout, LeafHeightInLowRowsIsMinOfNaturalAndRow) {
    // A row at most one line high gives a leaf the smaller of its natural height and the row's,
    // whatever the leaf's kind, lines and padding, and counts one measurement of it as ever.
    struct Leaf {
        const char* name;
        E (*make)(FrameArena&);
    };
    const Leaf leaves[] = {
        {"text", [](FrameArena& a) { return text<Msg>(a, "abc"); }},
        {"empty text", [](FrameArena& a) { return text<Msg>(a, ""); }},
        {"two lines", [](FrameArena& a) { return text<Msg>(a, "a\nb"); }},
        {"wrapped", [](FrameArena& a) { return text<Msg>(a, "abc def ghi").wrap(true); }},
        {"button", [](FrameArena& a) { return button<Msg>(a, "ok", 1); }},
        {"checkbox", [](FrameArena& a) { return checkbox<Msg>(a, "c", true, 1); }},
        {"spacer", [](FrameArena& a) { return spacer<Msg>(a); }},
    };
    const ui::element::Padding paddings[] = {{}, {0.5f, 0, 0.25f, 0}, {-0.5f, 0, 0, 0}, {0, 0, -0.75f, 0}};
    // (child's height, measurements counted) in a row of height row_h.
    auto laid = [](const Leaf& leaf, const ui::element::Padding& pad, float row_h) {
        FrameArena a;
        E child = leaf.make(a);
        child.core().padding = pad;
        child.core().width = Length::fixed(4);
        auto row = ui::element::row<Msg>(a).child(std::move(child)).height(Length::fixed(row_h));
        // The counter runs on across calls, so it is read just before the layout and the
        // difference is returned. Measurements made earlier by the test don't enter the result.
        const auto before = ui::layout::measure_count();
        const auto n = lay(row, Rect{0, 0, 40, row_h});
        return std::make_pair(n.children.at(0).rect.h, ui::layout::measure_count() - before);
    };
    for (const auto& leaf : leaves)
        for (const auto& pad : paddings) {
            FrameArena a;
            E child = leaf.make(a);
            child.core().padding = pad;
            // The width 4 must match the fixed width set in laid, since the height of wrapped text
            // depends on it: "abc def ghi" takes three lines at 4 cells.
            const float natural = ui::layout::height_for_width(child.core(), 4).second;
            // A row of 100 is far higher than these leaves, so nothing is cut. This run supplies
            // the reference for both the natural height and the number of measurements that the
            // low rows must repeat.
            const auto tall = laid(leaf, pad, 100.0f);
            EXPECT_EQ(tall.first, natural) << leaf.name;
            for (const float row_h : {0.0f, 0.5f, 1.0f, 1.5f}) {
                const auto low = laid(leaf, pad, row_h);
                EXPECT_EQ(low.first, std::min(natural, row_h)) << leaf.name << " pad " << pad.top << "/" << pad.bottom
                                                               << " row " << row_h;
                EXPECT_EQ(low.second, tall.second) << leaf.name << " row " << row_h;
            }
        }
}

TEST(Layout, WrapBreaksLinesAndAligns) {
    FrameArena a;
    auto w = wrap<Msg>(a)
                 .child(spacer_of(a, Length::fixed(4), Length::fixed(2)))
                 .child(spacer_of(a, Length::fixed(4), Length::fixed(1)))
                 .child(spacer_of(a, Length::fixed(4), Length::fixed(1)));
    // The gap applies between children and between lines. Two children need 4 + 1 + 4 = 9 and just
    // fit, and the third starts a line at y = 2 + 1 = 3, below the taller child of the first line.
    w.core().gap = 1;
    auto n = lay(w, {0, 0, 9, 10});
    ASSERT_EQ(n.children.size(), 3u);
    EXPECT_EQ(n.children[1].rect, (Rect{5, 0, 4, 1}));
    EXPECT_EQ(n.children[2].rect, (Rect{0, 3, 4, 1}));
    // 0.001 tolerance: 9 - 0.0005 still holds two children
    EXPECT_EQ(lay(w, {0, 0, 8.9995f, 10}).children[2].rect.y, 3);
    // Here the shortfall of 0.01 exceeds the tolerance, so the second child already moves to the
    // next line.
    EXPECT_EQ(lay(w, {0, 0, 8.99f, 10}).children[1].rect.y, 3);
    w.core().align = Align::Center;
    EXPECT_EQ(lay(w, {0, 0, 14, 10}).children[0].rect.x, 0);  // slack 0 on the single line
    // The second line holds one child of 4 in 9 cells, so centring shifts it by 2.5, or by 2 in a
    // terminal frame. The first line is full and has no slack.
    auto n2 = lay(w, {0, 0, 9, 10});
    EXPECT_EQ(n2.children[2].rect.x, 2.5f);
    EXPECT_EQ(lay(w, {0, 0, 9, 10}, true).children[2].rect.x, 2.0f);
    // Cross alignment works within a line: the first line is 2 high, so a child of height 1
    // aligned to the end lies at y = 1. The total height is 2 + 1 + 1 = 4.
    w.core().cross_align = Align::End;
    EXPECT_EQ(lay(w, {0, 0, 9, 10}).children[1].rect.y, 1);
    EXPECT_EQ(ui::layout::height_for_width(w.core(), 9), (ui::layout::Size{9, 4}));
}

TEST(Layout, WrapFillGrowsOnItsLineOnly) {
    FrameArena a;
    auto w = wrap<Msg>(a)
                 .child(spacer_of(a, Length::fixed(4), Length::fixed(1)))
                 .child(sized(label(a, 2), Length::fill(1), Length::automatic()))
                 .child(spacer_of(a, Length::fixed(4), Length::fixed(1)));
    // Lines are broken by natural width, before the fill child grows: 4 + 2 + 4 = 10 exceeds 9, so
    // the third child wraps. It is centred in its own line at (9 - 4) / 2 = 2.5.
    w.core().align = Align::Center;
    auto n = lay(w, {0, 0, 9, 10});
    EXPECT_EQ(n.children[1].rect, (Rect{4, 0, 5, 1}));  // natural 2 grows by the 3 free cells
    EXPECT_EQ(n.children[2].rect, (Rect{2.5f, 1, 4, 1}));
}

}  // namespace

namespace {

TEST(Layout, RandomWrapsPlaceEveryChildOnce) {
    // The fixed seed repeats the same 50 rounds on each run, so a failure can be reproduced.
    // Unsigned arithmetic wraps by definition, and the shift drops the low bits, which are the
    // least random in such a generator.
    std::uint32_t seed = 7;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 50; ++round) {
        FrameArena a;
        auto w = wrap<Msg>(a);
        const std::size_t n = next() % 12;
        std::vector<float> widths;
        for (std::size_t i = 0; i < n; ++i) {
            // Children are 0 to 8 wide and the wrap 4 to 23, so a child can be wider than its
            // line. It must still keep its width, as the last loop checks. The count n can also be
            // 0, which covers the empty wrap.
            const float cw = static_cast<float>(next() % 9);
            widths.push_back(cw);
            w = std::move(w).child(spacer_of(a, Length::fixed(cw), Length::fixed(static_cast<float>(1 + next() % 3))));
        }
        w.core().gap = static_cast<float>(next() % 2);
        w.core().align = static_cast<Align>(next() % 3);
        const float width = static_cast<float>(4 + next() % 20);
        const auto node = lay(w, {0, 0, width, 100});
        ASSERT_EQ(node.children.size(), n);
        const auto lines = ui::layout::wrap::break_lines(
            std::span<const ElementCore>(w.core().children_list().begin(), n), width, w.core().gap);
        // The counter expect runs on across lines, so an index that is skipped, repeated or out of
        // order fails at once. The sum of the line sizes then shows that none is left off the end.
        std::size_t count = 0, expect = 0;
        for (const auto& line : lines) {
            for (std::size_t i : line) EXPECT_EQ(i, expect++);
            count += line.size();
        }
        EXPECT_EQ(count, n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(node.children[i].rect.w, widths[i]);
    }
}

// Columns nested in Rows nested in Columns, all Auto, with wrapped text at the bottom: each
// level's layout needs its children's sizes, which need theirs. Within one pass every container
// is measured once per width, so the work grows with the tree, not with depth × tree; the
// rectangles are those of the pure measuring functions.
TEST(Layout, NestedAutoSizesAreMeasuredOncePerPass) {
    // Builds from the inside out: each step puts the tree so far first into a new container and a
    // one-cell label after it. Depth 10 gives 21 elements, and the wrapped text is reached by
    // following the first child.
    auto nested = [](FrameArena& a, int depth) {
        E e = text<Msg>(a, "some words that wrap").wrap(true);
        for (int d = 0; d < depth; ++d) {
            E parent = d % 2 == 0 ? column<Msg>(a) : row<Msg>(a);
            e = std::move(parent).child(std::move(e)).child(label(a, 1));
        }
        return e;
    };
    std::vector<std::uint64_t> counts;
    for (int depth : {10, 20, 40}) {
        FrameArena a;
        {
            auto e = nested(a, depth);
            const auto before = ui::layout::measure_count();
            const auto node = lay(e, {0, 0, 12, 200});
            counts.push_back(ui::layout::measure_count() - before);
            const auto whole = ui::layout::height_for_width(e.core(), 12);
            EXPECT_EQ(node.rect.w, 12);
            // The innermost text sits at the top left with its own measured height.
            const LayoutNode* n = &node;
            const ElementCore* c = &e.core();
            // Nodes and elements are walked in step, which relies on both trees having the same
            // child order.
            while (!n->children.empty()) {
                n = &n->children[0];
                c = &c->children_list()[0];
            }
            EXPECT_EQ(n->rect.h, ui::layout::height_for_width(*c, n->rect.w).second) << depth;
            EXPECT_GE(whole.second, n->rect.h);
        }
        // The inner block has ended by now, so the elements are destroyed before their arena is
        // reset.
        a.reset();
    }
    // Doubling the depth about doubles the work (it would quadruple without the pass's sizes).
    EXPECT_LT(counts[2], counts[1] * 3) << counts[0] << " " << counts[1] << " " << counts[2];
    // The factor 3 lies between linear growth, about 2, and quadratic growth, about 4, and leaves
    // room for constant costs.
    EXPECT_LT(counts[1], counts[0] * 3) << counts[0] << " " << counts[1] << " " << counts[2];
}

}  // namespace
