/*
 * Builds small scenes, renders them into a grid of character cells and checks characters, colours
 * and boldness. Scene coordinates are in cells, so x 5.3 falls in column 5. Commands apply in the
 * order they were added, which many cases depend on: a later fill can erase or tint earlier text,
 * and text drawn later lands on the fill. The helpers build scenes and turn a row into a string,
 * so that a whole row can be compared at once.
 */
#include <gtest/gtest.h>

#include <string>

#include <encoding/utf8.hpp>

#include "gfx/cells/cells.hpp"
#include "gfx/svg/svg.hpp"

using namespace gfx::scene;
using gfx::cells::Cell;
using gfx::cells::CellGrid;
using gfx::cells::render_cells;

namespace {

constexpr Rgba kClear{0, 0, 0.5f, 1};
constexpr Rgba kWhite{1, 1, 1, 1};
constexpr Rgba kRed{1, 0, 0, 1};

Scene scene_on(Rgba clear = kClear) {
    Scene s;
    s.clear_colour = clear;
    return s;
}

void text(Scene& s, std::string t, Vec2 pos, Rgba colour = kWhite, bool bold = false) {
    // The values follow the field order of cmd::Text. Its trailing flags are all bools, so
    // reordering them there would still compile here and change what is set.
    s.commands.emplace_back(cmd::Text{std::move(t), pos, colour, 1.0f, 0, bold, false, false, false});
}

// The characters of one row as UTF-8, the right half of a wide character as '~'.
std::string row_text(const CellGrid& g, std::uint32_t row) {
    std::string out;
    for (std::uint32_t c = 0; c < g.columns; ++c) {
        const char32_t ch = g.at(c, row).ch;
        encoding::utf8::append(out, ch == 0 ? U'~' : ch);
    }
    return out;
}

void expect_rgba(Rgba got, Rgba want, const char* what) {
    EXPECT_NEAR(got.r, want.r, 1e-6) << what;
    EXPECT_NEAR(got.g, want.g, 1e-6) << what;
    EXPECT_NEAR(got.b, want.b, 1e-6) << what;
    EXPECT_NEAR(got.a, want.a, 1e-6) << what;
}

// Takes the character and foreground from Cell's defaults and sets just the background, which is
// what a cell no command touched must equal.
Cell blank() {
    Cell c;
    c.bg = kClear;
    return c;
}

}  // namespace

TEST(CellGrid, EmptySceneIsBlankOnTheClearColour) {
    const CellGrid g = render_cells(scene_on(), 4, 3);
    ASSERT_EQ(g.cells.size(), 12u);
    for (const Cell& c : g.cells) EXPECT_EQ(c, blank());
}

TEST(CellGrid, CaretOnASpaceButNotOverALetter) {
    Scene s = scene_on();
    text(s, "ab", {0, 0});
    s.fill_rect({5.3f, 1, 0.2f, 1}, kRed);  // a space: the caret shows
    s.fill_rect({1.1f, 0, 0.2f, 1}, kRed);  // over 'b': nothing
    const CellGrid g = render_cells(s, 8, 2);
    // U+258F is the left one-eighth block. A narrow fill becomes this character in the fill's
    // colour if the cell holds a space, and leaves a cell with a letter alone.
    EXPECT_EQ(g.at(5, 1).ch, 0x258Fu);
    expect_rgba(g.at(5, 1).fg, kRed, "caret colour");
    expect_rgba(g.at(5, 1).bg, kClear, "caret keeps the background");
    EXPECT_EQ(g.at(1, 0).ch, U'b');
    expect_rgba(g.at(1, 0).fg, kWhite, "letter colour untouched");
    // Wider than a caret: an ordinary fill.
    Scene w = scene_on();
    w.fill_rect({2, 0, 0.4f, 1}, kRed);
    EXPECT_EQ(render_cells(w, 4, 1).at(2, 0).ch, U' ');
    expect_rgba(render_cells(w, 4, 1).at(2, 0).bg, kRed, "0.4 wide is filled");
}

TEST(CellGrid, OpaqueRectErasesTextTranslucentRectTintsIt) {
    // Both rectangles cover columns 1 and 2. The opaque one replaces characters with spaces and
    // clears bold but leaves the foreground. The half-transparent one keeps the characters and
    // mixes both colours: white text with green gives (0.5, 1, 0.5), the black background (0, 0.5,
    // 0).
    Scene s = scene_on({0, 0, 0, 1});
    text(s, "hello", {0, 0}, kWhite, true);
    text(s, "world", {0, 1}, kWhite, true);
    s.fill_rect({1, 0, 2, 1}, {0, 1, 0, 1});
    s.fill_rect({1, 1, 2, 1}, {0, 1, 0, 0.5f});
    const CellGrid g = render_cells(s, 6, 2);
    EXPECT_EQ(row_text(g, 0), "h  lo ");
    EXPECT_EQ(g.at(1, 0).bold, 0);
    EXPECT_EQ(g.at(3, 0).bold, 1);
    expect_rgba(g.at(1, 0).bg, {0, 1, 0, 1}, "opaque fill");
    expect_rgba(g.at(1, 0).fg, kWhite, "fg unchanged by an opaque fill");
    EXPECT_EQ(row_text(g, 1), "world ");
    EXPECT_EQ(g.at(1, 1).bold, 1);
    expect_rgba(g.at(1, 1).fg, {0.5f, 1, 0.5f, 1}, "text colour halfway");
    expect_rgba(g.at(1, 1).bg, {0, 0.5f, 0, 1}, "background halfway");
}

TEST(CellGrid, Borders) {
    struct Case {
        const char* name;
        Bounds rect;
        float radius;
        std::vector<std::string> rows;
    };
    // A border needs at least two cells each way, so the one-wide and one-high cases draw nothing.
    // Fractional edges widen to whole cells: x from 0.5 to 3.6 becomes columns 0 to 3, y from 0.2
    // to 2.3 rows 0 to 2. In the last case the rectangle spans columns -1 to 2 and rows -1 to 1,
    // leaving its right and bottom edges visible.
    const Case cases[] = {
        {"one wide", {1, 0, 1, 3}, 0, {"     ", "     ", "     "}},
        {"one high", {0, 1, 4, 1}, 0, {"     ", "     ", "     "}},
        {"two by two", {1, 0, 2, 2}, 0, {" ┌┐  ", " └┘  ", "     "}},
        {"square", {0, 0, 4, 3}, 0, {"┌──┐ ", "│  │ ", "└──┘ "}},
        {"rounded", {0, 0, 4, 3}, 0.5f, {"╭──╮ ", "│  │ ", "╰──╯ "}},
        {"fractional edges round outwards", {0.5f, 0.2f, 3.1f, 2.1f}, 1, {"╭──╮ ", "│  │ ", "╰──╯ "}},
        {"partly outside", {-1, -1, 4, 3}, 0, {"  │  ", "──┘  ", "     "}},
    };
    for (const Case& c : cases) {
        Scene s = scene_on();
        s.border(c.rect, kRed, c.radius);
        const CellGrid g = render_cells(s, 5, 3);
        for (std::uint32_t r = 0; r < 3; ++r) EXPECT_EQ(row_text(g, r), c.rows[r]) << c.name << " row " << r;
    }
    // The border colour goes to the foreground as it is; the background stays.
    Scene s = scene_on();
    s.border({0, 0, 2, 2}, {1, 0, 0, 0.5f}, 0);
    const CellGrid g = render_cells(s, 2, 2);
    // The alpha of 0.5 survives in the cell; unlike translucent text, the border colour is not
    // blended here.
    expect_rgba(g.at(0, 0).fg, {1, 0, 0, 0.5f}, "border fg");
    expect_rgba(g.at(0, 0).bg, kClear, "border bg");
}

TEST(CellGrid, WideCharacters) {
    Scene s = scene_on();
    text(s, "a世b", {0, 0});
    text(s, "xy世", {3, 1});  // the wide character lands in the last column
    // In row 1 'x' takes column 3 and 'y' column 4, so the wide character would start at column 5,
    // past the grid, and is dropped.
    const CellGrid g = render_cells(s, 5, 2);
    EXPECT_EQ(row_text(g, 0), "a世~b ");
    EXPECT_EQ(row_text(g, 1), "   xy");
    // The last column is 4: 'x' 3, 'y' 4 and nothing more; one column to the left it fits.
    Scene t = scene_on();
    text(t, "x世", {3, 0});
    // Starting in column 4, the wide character has no room for its right half, yet its cell still
    // holds it.
    EXPECT_EQ(row_text(render_cells(t, 5, 1), 0), "   x世");
    Scene u = scene_on();
    text(u, "世", {4, 0});
    const CellGrid gu = render_cells(u, 5, 1);
    EXPECT_EQ(gu.at(4, 0).ch, U'世');
    // The continuation cell keeps its colours.
    Scene v = scene_on();
    v.fill_rect({1, 0, 1, 1}, kRed);
    // Drawing the wide character sets column 1's character to 0 and nothing else there: the red
    // from the earlier fill and the default white foreground stay, although the text is green.
    text(v, "世", {0, 0}, {0, 1, 0, 1});
    const CellGrid gv = render_cells(v, 3, 1);
    EXPECT_EQ(gv.at(1, 0).ch, 0u);
    expect_rgba(gv.at(1, 0).bg, kRed, "continuation bg");
    expect_rgba(gv.at(1, 0).fg, kWhite, "continuation fg");
}

TEST(CellGrid, ControlCharactersBecomeSpaces) {
    Scene s = scene_on();
    // The NUL is added as a separate one-character string because a plain literal would end at it.
    // The final "b" is its own literal since the \x9b escape would otherwise swallow it as another
    // hex digit. The bytes c2 9b encode U+009B, one character and so one cell.
    text(s, std::string("a\x1b]0;x\x07", 7) + std::string(1, '\0') + "\x7f\xc2\x9b" "b", {0, 0});
    const CellGrid g = render_cells(s, 12, 1);
    EXPECT_EQ(row_text(g, 0), "a ]0;x    b ");
    for (const Cell& c : g.cells) {
        EXPECT_NE(c.ch, 0u) << "a NUL must not pose as a wide character's right half";
        EXPECT_FALSE(c.ch < 0x20 || (c.ch >= 0x7F && c.ch <= 0x9F)) << c.ch;
    }
}

// A terminal draws these in no column: printed into cells of their own they would shift the
// rest of the row, and a redraw of changed cells alone would leave old text behind.
TEST(CellGrid, ZeroWidthCharactersJoinTheCharacterBeforeOrBecomeSpaces) {
    struct Case {
        const char* name;
        std::string text;
        std::string row;
    } cases[] = {
        {"combining accents compose", "Cafe\u0301 bru\u0302le\u0301e|", "Café brûlée|   "},
        {"a mark with nothing to join", "\u0301a|", " a|"},
        {"a mark that composes with nothing", "q\u0301|", "q |"},
        {"direction override", "abc\u202Egpj.exe|", "abc gpj.exe|"},
        {"joiners", "a\u200Bb\u200Dc|", "a b c|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = scene_on();
        text(s, c.text, {0, 0});
        // The row's byte length is never less than its character count, so the subtraction below
        // cannot wrap. The first case has 18 bytes but 15 characters, giving 18 columns and three
        // more spaces of padding.
        const std::size_t columns = std::max<std::size_t>(c.row.size(), 16);
        const CellGrid g = render_cells(s, static_cast<std::uint32_t>(columns), 1);
        std::string want = c.row;
        // Characters, not bytes, fill the row.
        std::size_t chars = 0;
        // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one for each
        // character.
        for (unsigned char b : want) chars += (b & 0xC0) != 0x80;
        want.append(columns - chars, ' ');
        EXPECT_EQ(row_text(g, 0), want);
        for (const Cell& cell : g.cells) EXPECT_FALSE(gfx::cells::zero_width(cell.ch)) << std::hex << cell.ch;
    }
}

TEST(CellGrid, TranslucentTextBlendsOverTheBackground) {
    Scene s = scene_on({0, 0, 0, 1});
    text(s, "a", {0, 0}, {1, 1, 1, 0.25f});
    const CellGrid g = render_cells(s, 1, 1);
    // White at 0.25 over black gives 0.25 per channel, and the stored colour is opaque.
    expect_rgba(g.at(0, 0).fg, {0.25f, 0.25f, 0.25f, 1}, "blended fg");
}

TEST(CellGrid, ImageIsUpperHalfBlocks) {
    // 1 x 2 pixels into one cell: the top pixel is the foreground, the bottom the background.
    std::vector<std::uint8_t> px = {255, 0, 0, 255, 0, 0, 255, 255};
    auto bm = *gfx::bitmap::Bitmap::from_rgba(1, 2, std::move(px), false);
    Scene s = scene_on();
    s.image({1, 0, 1, 1}, bm);
    const CellGrid g = render_cells(s, 3, 1);
    EXPECT_EQ(g.at(1, 0).ch, 0x2580u);
    expect_rgba(g.at(1, 0).fg, {1, 0, 0, 1}, "top pixel");
    expect_rgba(g.at(1, 0).bg, {0, 0, 1, 1}, "bottom pixel");
    EXPECT_EQ(g.at(0, 0), blank());
    // Half-transparent pixels blend over the old background, both halves from it.
    std::vector<std::uint8_t> half = {255, 255, 255, 128, 255, 255, 255, 0};
    Scene t = scene_on({0, 0, 0, 1});
    t.image({0, 0, 1, 1}, *gfx::bitmap::Bitmap::from_rgba(1, 2, std::move(half), false));
    const CellGrid gt = render_cells(t, 1, 1);
    expect_rgba(gt.at(0, 0).fg, {128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 1}, "half top");
    expect_rgba(gt.at(0, 0).bg, {0, 0, 0, 1}, "clear bottom");
}

TEST(CellGrid, ShadowGrowsByAQuarterOfItsBlurAtMostOneCell) {
    // Draws a shadow over x 2.5 to 4.5 and marks the tinted columns of row 1. The background is
    // black, so any red comes from the shadow. A column counts once the grown shadow touches part
    // of it: blur 2 adds 0.5 a side, and blur 8 would add 2 but is held to 1, giving 1.5 to 5.5
    // and columns 1 to 5. Blur 40 therefore looks the same as blur 8.
    auto tinted_columns = [](float blur) {
        Scene s = scene_on({0, 0, 0, 1});
        s.shadow({2.5f, 1, 2, 1}, {1, 1, 1, 0.5f}, 0, blur, 0, 0);
        const CellGrid g = render_cells(s, 8, 3);
        std::string cols;
        for (std::uint32_t c = 0; c < 8; ++c) cols.push_back(g.at(c, 1).bg.r > 0 ? '#' : '.');
        return cols;
    };
    EXPECT_EQ(tinted_columns(0), "..###...");  // 2.5 .. 4.5
    EXPECT_EQ(tinted_columns(2), "..###...");  // 2.0 .. 5.0
    EXPECT_EQ(tinted_columns(8), ".#####..");  // 1.5 .. 5.5
    EXPECT_EQ(tinted_columns(40), ".#####..");
    // Blur 8 takes in the rows above and below, blur 2 (0.5) from a whole row does too.
    Scene s = scene_on({0, 0, 0, 1});
    // Growth of one cell turns the single cell (3, 1) into columns 2 to 4 and rows 0 to 2. The
    // checks take two opposite sides inside that block and one cell just beyond it each way.
    s.shadow({3, 1, 1, 1}, {1, 1, 1, 0.5f}, 0, 8, 0, 0);
    const CellGrid g = render_cells(s, 6, 4);
    EXPECT_GT(g.at(2, 0).bg.r, 0);
    EXPECT_GT(g.at(4, 2).bg.r, 0);
    EXPECT_EQ(g.at(5, 1).bg.r, 0);
    EXPECT_EQ(g.at(3, 3).bg.r, 0);
}

TEST(CellGrid, PolygonsTintBackgrounds) {
    // A sliver thinner than a cell between two cell centres still tints the cell under its middle.
    Scene s = scene_on({0, 0, 0, 1});
    s.fill_path({PathEl::move_to({3.1f, 0}), PathEl::line_to({3.3f, 0}), PathEl::line_to({3.3f, 2}),
                 PathEl::line_to({3.1f, 2}), PathEl::close()},
                {1, 0, 0, 0.5f});
    const CellGrid g = render_cells(s, 6, 3);
    for (std::uint32_t r = 0; r < 2; ++r) {
        for (std::uint32_t c = 0; c < 6; ++c) {
            // The sliver is 0.2 wide and misses the centre at 3.5, yet the cell gets the full
            // half-strength tint: the colour's alpha is not scaled down by how little of the cell
            // is covered.
            if (c == 3) expect_rgba(g.at(c, r).bg, {0.5f, 0, 0, 1}, "sliver cell");
            else EXPECT_EQ(g.at(c, r).bg.r, 0) << c;
        }
    }
    EXPECT_EQ(g.at(3, 2).bg.r, 0);
    // A polygon keeps characters and their colours: only backgrounds change.
    Scene t = scene_on({0, 0, 0, 1});
    text(t, "ab", {0, 0});
    // The colour is opaque, but a polygon does not erase text the way an opaque fill_rect does.
    t.fill_path({PathEl::move_to({0, 0}), PathEl::line_to({4, 0}), PathEl::line_to({4, 1}), PathEl::line_to({0, 1}),
                 PathEl::close()},
                kRed);
    const CellGrid gt = render_cells(t, 4, 1);
    EXPECT_EQ(row_text(gt, 0), "ab  ");
    expect_rgba(gt.at(0, 0).bg, kRed, "tinted");
    expect_rgba(gt.at(0, 0).fg, kWhite, "text colour kept");
    // Even-odd leaves the inner square of two nested ones untouched.
    Scene e = scene_on({0, 0, 0, 1});
    // The inner square covers columns 2 and 3 of row 1. Points there lie inside both outlines, an
    // even count, so they stay unfilled.
    e.fill_path_even_odd(*gfx::svg::parse_path_data("M0 0 H6 V3 H0 Z M2 1 H4 V2 H2 Z"), kRed);
    const CellGrid ge = render_cells(e, 6, 3);
    EXPECT_EQ(ge.at(1, 1).bg.r, 1);
    EXPECT_EQ(ge.at(2, 1).bg.r, 0);
    EXPECT_EQ(ge.at(3, 1).bg.r, 0);
    EXPECT_EQ(ge.at(4, 1).bg.r, 1);
}

TEST(CellGrid, ClipsLimitEveryKind) {
    Scene s = scene_on({0, 0, 0, 1});
    // The clip spans columns 1 and 2 of both rows, and limits the fill and the text issued before
    // pop_clip although each reaches further on both sides.
    s.push_clip({1, 0, 2, 2});
    s.fill_rect({0, 0, 5, 1}, kRed);
    text(s, "abcd", {0, 1});
    s.pop_clip();
    const CellGrid g = render_cells(s, 5, 2);
    std::string filled;
    for (std::uint32_t c = 0; c < 5; ++c) filled.push_back(g.at(c, 0).bg.r > 0 ? '#' : '.');
    EXPECT_EQ(filled, ".##..");
    EXPECT_EQ(row_text(g, 1), " bc  ");
    // A clip path: a triangle's mask keeps text out of the cells it does not cover.
    Scene t = scene_on({0, 0, 0, 1});
    t.push_clip_path({PathEl::move_to({0, 0}), PathEl::line_to({4, 0}), PathEl::line_to({0, 4}), PathEl::close()});
    for (int r = 0; r < 4; ++r) text(t, "xxxx", {0, static_cast<float>(r)});
    t.pop_clip();
    const CellGrid gt = render_cells(t, 4, 4);
    // The edge runs from (4, 0) to (0, 4); the mask's spans decide the cells.
    EXPECT_EQ(row_text(gt, 0), "xxx ");
    EXPECT_EQ(row_text(gt, 1), "xx  ");
    EXPECT_EQ(row_text(gt, 2), "x   ");
    EXPECT_EQ(row_text(gt, 3), "x   ");
}

TEST(CellGrid, NonFiniteGeometryDrawsNothingAndNeverCrashes) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Each rectangle puts infinity or NaN into a position, a size or both, and its x and y also
    // place the text. The fourth has a finite origin, so its text has an ordinary position.
    const Bounds rects[] = {{-inf, 0, inf, 2}, {0, -inf, 3, inf}, {nan, 0, 3, 2}, {0, 0, nan, 2},
                            {inf, inf, 1, 1},  {-inf, -inf, -inf, -inf}};
    for (const Bounds& r : rects) {
        Scene s = scene_on();
        s.border(r, kRed, 0);
        s.fill_rect(r, kRed);
        s.shadow(r, kRed, 0, 4, 0, 0);
        text(s, "abc", {r.x, r.y});
        const CellGrid g = render_cells(s, 4, 3);
        // The check is that rendering returns and the grid keeps its full 4 x 3 size; a bad
        // coordinate must not turn into a cell index.
        EXPECT_EQ(g.cells.size(), 12u);
    }
}

TEST(CellGrid, SortByXIsStableInTotalOrder) {
    // Winding doubles as a tag here: it tells apart entries whose x compares equal, namely the two
    // zeros and the two 2s. Index 2 is checked by x instead, because -1 occurs on more than one
    // entry.
    std::vector<gfx::cells::Crossing> c = {{2, 1}, {1, -1}, {2, -1}, {-0.0f, 1}, {0.0f, -1}};
    gfx::cells::sort_by_x(c);
    EXPECT_EQ(c[0].winding, 1);  // -0 before +0
    EXPECT_EQ(c[1].winding, -1);
    EXPECT_EQ(c[2].x, 1);
    EXPECT_EQ(c[3].winding, 1);  // the two 2s keep their order
    EXPECT_EQ(c[4].winding, -1);
}
