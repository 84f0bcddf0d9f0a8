/*
 * Draws on small canvases and compares the text they give, which pins clipping, trimming, boxes,
 * merging corners and the size limit. Expected strings hold no trailing spaces or trailing empty
 * rows, because to_text() drops them.
 */
#include <gtest/gtest.h>

#include "libdiag/canvas.hpp"

namespace {

using libdiag::Canvas;

TEST(Canvas, BlankAndClippedText) {
    EXPECT_EQ(Canvas(3, 2).to_text(), "");
    EXPECT_EQ(Canvas(0, 0).to_text(), "");
    Canvas c(4, 3);
    // The two bytes of é fill one cell. From column 1 only three characters fit in a width of 4.
    c.text(1, 0, "h\xc3\xa9llo");
    c.text(0, 5, "zzz");
    EXPECT_EQ(c.to_text(), " h\xc3\xa9l");
    Canvas gap(2, 3);
    gap.set(0, 0, U'a');
    gap.set(1, 2, U'b');
    gap.set(2, 2, U'c');  // outside
    // Blank rows between drawn ones are kept; only those at the end go.
    EXPECT_EQ(gap.to_text(), "a\n\n b");
    Canvas wide(3, 1);
    wide.set(2, 0, U'\u3000');
    // An ideographic space counts as content, so trimming must not treat it as a blank.
    EXPECT_EQ(wide.to_text(), "  \u3000");
    Canvas ab(4, 3);
    ab.text(0, 0, "ab");
    EXPECT_EQ(ab.to_text(), "ab");
}

TEST(Canvas, Boxes) {
    Canvas solid(4, 3);
    solid.draw_box(0, 0, 4, 3);
    EXPECT_EQ(solid.to_text(), "┌──┐\n│  │\n└──┘");
    Canvas dashed(4, 3);
    dashed.draw_dashed_box(0, 0, 4, 3);
    EXPECT_EQ(dashed.to_text(), "┌--┐\n:  :\n└--┘");
    Canvas two(2, 2);
    two.draw_box(0, 0, 2, 2);
    EXPECT_EQ(two.to_text(), "┌┐\n└┘");
    Canvas none(3, 3);
    // A box needs at least two cells each way; these two draw nothing.
    none.draw_box(0, 0, 1, 3);
    none.draw_box(0, 0, 3, 1);
    EXPECT_EQ(none.to_text(), "");
    Canvas half(3, 3);
    half.draw_box(0, 0, 6, 3);
    EXPECT_EQ(half.to_text(), "┌──\n│\n└──");
}

TEST(Canvas, CornersMergeIntoLines) {
    struct Case {
        char32_t corner, under, want;
    };
    // A corner placed on a line becomes a tee that joins both, but on a crossing it replaces what
    // was there.
    const Case cases[] = {
        {U'┐', U'│', U'┤'}, {U'┐', U'─', U'┬'}, {U'┐', U' ', U'┐'}, {U'┐', U'┼', U'┐'},
        {U'┌', U'│', U'├'}, {U'┌', U'─', U'┬'}, {U'└', U'│', U'├'}, {U'└', U'─', U'┴'},
        {U'┘', U'│', U'┤'}, {U'┘', U'─', U'┴'}, {U'x', U'│', U'x'},
    };
    for (const auto& k : cases) {
        Canvas c(1, 1);
        c.set(0, 0, k.under);
        c.put_corner(0, 0, k.corner);
        EXPECT_EQ(c.at(0, 0), k.want);
    }
    Canvas c(1, 1);
    c.put_corner(5, 5, U'┐');
    c.hline(0, 0, 9, U'─');
    c.vline(0, 0, 0, U'│');
    EXPECT_EQ(c.to_text(), "─");
}

TEST(Canvas, SizeCap) {
    EXPECT_EQ(libdiag::canvas_too_large(4096, 4096), "");
    EXPECT_EQ(libdiag::canvas_too_large(4097, 4096), "diagram too large to draw as text: 4097 \u00d7 4096 cells");
    // The full product wraps to 1 in 64 bits, so a plain multiplication would accept this size.
    EXPECT_NE(libdiag::canvas_too_large(~0ULL, ~0ULL), "");
}

}  // namespace
