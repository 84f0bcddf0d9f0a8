/*
 * Checks how a selection over a painted scene becomes text and highlight rectangles. Each test
 * paints commands into a scene, then reads a range of cells back through selection_text, mostly on
 * an 80 by 25 grid. Command order matters, since later paint covers earlier text.
 */
#include <ui/layout/selection.hpp>

#include <gtest/gtest.h>

using namespace gfx::scene;
using ui::layout::selection_text;
using ui::layout::TextSelection;

namespace {

void text(Scene& s, std::string t, float x, float y) {
    cmd::Text c;
    c.text = std::move(t);
    c.pos = {x, y};
    c.colour = {1, 1, 1, 1};
    s.commands.emplace_back(std::move(c));
}

// Takes two column and row pairs, in either order, with no clip.
TextSelection sel(std::uint64_t c0, std::uint64_t r0, std::uint64_t c1, std::uint64_t r1) {
    return TextSelection{c0, r0, c1, r1, std::nullopt};
}

std::string read(const Scene& s, TextSelection t) { return selection_text(s, 80, 25, t).text; }

TEST(Selection, RowsColumnsAndSpaces) {
    Scene s;
    text(s, "abcdef", 0, 0);
    text(s, "hello", 2, 1);
    text(s, "world  ", 11, 1);
    text(s, "abcdef", 0, 2);
    text(s, "xyz", 0, 4);
    // Both ends are inclusive, so columns 1 to 3 of "abcdef" give "bcd".
    EXPECT_EQ(read(s, sel(3, 0, 1, 0)), "bcd");
    // "hello" ends at column 6 and "world" starts at 11, so columns 7 to 10 become four spaces;
    // trailing blanks are dropped.
    EXPECT_EQ(read(s, sel(2, 1, 79, 1)), "hello    world");
    EXPECT_EQ(read(s, sel(79, 1, 2, 1)), "hello    world");
    EXPECT_EQ(read(s, sel(0, 1, 79, 1)), "  hello    world");
    EXPECT_EQ(read(s, sel(2, 0, 3, 2)), "cdef\n  hello    world\nabcd");
    EXPECT_EQ(read(s, sel(3, 2, 2, 0)), "cdef\n  hello    world\nabcd");
    EXPECT_EQ(read(s, sel(0, 2, 79, 4)), "abcdef\n\nxyz");
    const auto r = selection_text(s, 80, 25, sel(2, 1, 79, 1));
    ASSERT_EQ(r.rects.size(), 1u);
    // The rectangle is trimmed like the text: 14 cells from column 2 end at column 15, the "d" of
    // "world".
    EXPECT_EQ(r.rects[0], (Bounds{2, 1, 14, 1}));
}

TEST(Selection, LaterOpaquePaintHidesText) {
    Scene s;
    text(s, "under", 0, 0);
    s.fill_rect({0, 0, 3, 1}, {0, 0, 0, 1});
    text(s, "on", 10, 0);
    // Covers columns 9 to 13 and so hides "on"; "top" is painted afterwards and stays readable.
    s.fill_rect({9, 0, 5, 1}, {0, 0, 0, 1});
    text(s, "top", 10, 0);
    EXPECT_EQ(read(s, sel(0, 0, 79, 0)), "   er     top");
}

TEST(Selection, ClipLimitsColumnsAndRows) {
    Scene s;
    text(s, "abcdef", 0, 0);
    text(s, "ghijkl", 0, 1);
    text(s, "mnopqr", 0, 2);
    TextSelection t = sel(0, 0, 79, 2);
    // Spans 1 to 3.5, and the half-covered column 3 still counts, giving "hij".
    t.clip = Bounds{1, 1, 2.5f, 1};
    EXPECT_EQ(read(s, t), "hij");
    t.clip = Bounds{1, 5, 2, 1};
    EXPECT_EQ(read(s, t), "");
}

TEST(Selection, BlankOrOutsideIsEmpty) {
    Scene s;
    text(s, "   ", 0, 0);
    text(s, "abc", 0, 3);
    const auto blank = selection_text(s, 80, 25, sel(0, 0, 79, 1));
    EXPECT_EQ(blank.text, "");
    EXPECT_TRUE(blank.rects.empty());
    // A grid of 3 rows ends at row 2, so row 3 lies outside it.
    EXPECT_EQ(selection_text(s, 80, 3, sel(0, 3, 5, 3)).text, "");
    EXPECT_EQ(selection_text(s, 0, 25, sel(0, 3, 5, 3)).text, "");
    EXPECT_EQ(read(s, sel(0, 3, 5, 3)), "abc");
}

}  // namespace
