#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include <encoding/utf8.hpp>

#include "gfx/cells/cells.hpp"
#include "gfx/scene/scene.hpp"
#include "gfx/tui/writer.hpp"

using gfx::cells::Cell;
using gfx::cells::CellGrid;
using gfx::scene::Rgba;
using namespace gfx::tui;

namespace {

constexpr Rgba kBlack{0, 0, 0, 1};

std::string draw(const CellGrid* previous, const CellGrid& next, bool colour = true) {
    std::vector<std::uint8_t> changed;
    compare_grids(previous, next, changed);
    std::string out;
    if (std::find(changed.begin(), changed.end(), 1) != changed.end()) write_cells(next, changed, colour, out);
    return out;
}

// ESC written as "^[" so failures read well.
std::string visible(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\x1b') out += "^[";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

TEST(CellWriter, FirstPassWritesEveryCellRowByRow) {
    const CellGrid g(3, 2, kBlack);
    EXPECT_EQ(visible(draw(nullptr, g)),
              "^[[0m^[[1;1H^[[38;2;255;255;255m^[[48;2;0;0;0m   ^[[2;1H   ");
}

TEST(CellWriter, UnchangedGridWritesNothing) {
    const CellGrid g(3, 2, kBlack);
    EXPECT_EQ(draw(&g, g), "");
}

TEST(CellWriter, OneChangedCell) {
    const CellGrid a(10, 4, kBlack);
    CellGrid b = a;
    b.at(5, 2).ch = U'x';
    EXPECT_EQ(visible(draw(&a, b)), "^[[0m^[[3;6H^[[38;2;255;255;255m^[[48;2;0;0;0mx");
    // Attributes only when the cell's style differs from the initial one; colours again after them.
    CellGrid c = a;
    c.at(0, 0).ch = U'y';
    c.at(0, 0).bold = 1;
    c.at(0, 0).underline = 1;
    c.at(1, 0).ch = U'z';
    EXPECT_EQ(visible(draw(&a, c)),
              "^[[0m^[[1;1H^[[0m^[[1m^[[4m^[[38;2;255;255;255m^[[48;2;0;0;0my"
              "^[[0m^[[38;2;255;255;255m^[[48;2;0;0;0mz");
}

TEST(CellWriter, ColoursSentOnlyWhenTheyChange) {
    const CellGrid a(4, 1, kBlack);
    CellGrid b = a;
    for (std::uint32_t i = 0; i < 4; ++i) b.at(i, 0).ch = U'a' + i;
    b.at(2, 0).fg = {1.2f, 0.5f, -1, 1};
    b.at(3, 0).fg = {1.2f, 0.5f, -1, 0.3f};  // alpha plays no part in the bytes, but in equality
    EXPECT_EQ(visible(draw(&a, b)),
              "^[[0m^[[1;1H^[[38;2;255;255;255m^[[48;2;0;0;0mab^[[38;2;255;127;0mc^[[38;2;255;127;0md");
}

TEST(CellWriter, ConsoleColourBytes) {
    struct Case {
        float in;
        std::uint8_t out;
    };
    const Case cases[] = {{1.2f, 255}, {1.0f, 255}, {0.5f, 127}, {0.0f, 0}, {-0.5f, 0}, {1.0f / 255, 1}};
    for (const Case& c : cases) EXPECT_EQ(console_rgb({c.in, 0, 0, 1})[0], c.out) << c.in;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(console_rgb({nan, nan, nan, 1}), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST(CellWriter, WideCharacters) {
    CellGrid wide(4, 1, kBlack);
    wide.at(1, 0).ch = U'世';
    wide.at(2, 0).ch = 0;
    // Two narrow characters in place of a wide one: both cells.
    CellGrid narrow(4, 1, kBlack);
    narrow.at(1, 0).ch = U'a';
    narrow.at(2, 0).ch = U'b';
    EXPECT_EQ(visible(draw(&wide, narrow)), "^[[0m^[[1;2H^[[38;2;255;255;255m^[[48;2;0;0;0mab");
    // A wide one in place of two narrow ones: the character, the right half prints nothing.
    EXPECT_EQ(visible(draw(&narrow, wide)), "^[[0m^[[1;2H^[[38;2;255;255;255m^[[48;2;0;0;0m世");
    // Only the right half changed (its background): the left half is written again first.
    CellGrid tinted = wide;
    tinted.at(2, 0).bg = {1, 0, 0, 1};
    EXPECT_EQ(visible(draw(&wide, tinted)),
              "^[[0m^[[1;2H^[[38;2;255;255;255m^[[48;2;0;0;0m世^[[48;2;255;0;0m");
    // A wide character whose left half changed pulls in its right half.
    CellGrid other = wide;
    other.at(1, 0).ch = U'界';
    std::vector<std::uint8_t> changed;
    compare_grids(&wide, other, changed);
    EXPECT_EQ(changed, (std::vector<std::uint8_t>{0, 1, 1, 0}));
    // The first cell too.
    CellGrid first(3, 1, kBlack), first_wide = first;
    first_wide.at(0, 0).ch = U'世';
    first_wide.at(1, 0).bg = first.at(1, 0).bg;
    compare_grids(&first, first_wide, changed);
    EXPECT_EQ(changed, (std::vector<std::uint8_t>{1, 1, 0}));
}

TEST(CellWriter, RightHalfStartingARunPrintsASpace) {
    CellGrid g(4, 1, kBlack);
    g.at(1, 0).ch = U'a';
    g.at(2, 0).ch = 0;
    const std::vector<std::uint8_t> changed = {0, 0, 1, 0};
    std::string out;
    write_cells(g, changed, true, out);
    EXPECT_EQ(visible(out), "^[[0m^[[1;3H^[[38;2;255;255;255m^[[48;2;0;0;0m ");
}

TEST(CellWriter, RunsBreakAtRowEnds) {
    const CellGrid a(2, 2, kBlack);
    CellGrid b = a;
    b.at(1, 0).ch = U'p';
    b.at(0, 1).ch = U'q';
    EXPECT_EQ(visible(draw(&a, b)), "^[[0m^[[1;2H^[[38;2;255;255;255m^[[48;2;0;0;0mp^[[2;1Hq");
}

TEST(CellWriter, NoColour) {
    const CellGrid a(3, 1, kBlack);
    CellGrid b = a;
    b.at(0, 0).ch = U'x';
    b.at(0, 0).fg = {1, 0, 0, 1};
    b.at(0, 0).italic = 1;
    EXPECT_EQ(visible(draw(&a, b, false)), "^[[0m^[[1;1H^[[0m^[[3mx");
    EXPECT_TRUE(colour_from_env(nullptr));
    EXPECT_TRUE(colour_from_env(""));
    EXPECT_FALSE(colour_from_env("1"));
    EXPECT_FALSE(colour_from_env("0"));
}

TEST(CellWriter, NeverWritesControlCharacters) {
    // Cells set directly (not through the grid's drawing) still cannot carry a control byte out.
    const CellGrid a(4, 1, kBlack);
    CellGrid b = a;
    b.at(0, 0).ch = 0x1b;
    b.at(1, 0).ch = 0x9b;
    b.at(2, 0).ch = 0x07;
    b.at(3, 0).ch = 0xD800;
    const std::string out = draw(&a, b);
    const std::string tail = out.substr(out.rfind('m') + 1);
    EXPECT_EQ(tail, "   \xEF\xBF\xBD");
    std::size_t escapes = 0;
    for (char c : out) escapes += c == '\x1b';
    EXPECT_EQ(escapes, 4u);  // reset, move, two colours
}

TEST(CellWriter, GridsOfAnotherSizeAreWrittenWhole) {
    const CellGrid a(3, 2, kBlack), b(3, 3, kBlack), c(2, 3, kBlack);
    std::vector<std::uint8_t> changed;
    compare_grids(&a, b, changed);
    EXPECT_EQ(changed, std::vector<std::uint8_t>(9, 1));
    compare_grids(&b, c, changed);
    EXPECT_EQ(changed, std::vector<std::uint8_t>(6, 1));
    compare_grids(nullptr, a, changed);
    EXPECT_EQ(changed, std::vector<std::uint8_t>(6, 1));
}

// A terminal cannot show half of a wide character. Printed in the last column it wraps to the
// next row (and scrolls the screen on the bottom row); printed before a cell that is not its
// right half it pushes the rest of the run one column to the right. Either way the screen no
// longer matches the grid, and redrawing changed cells only never mends it.
TEST(CellWriter, WideCharacterWithoutItsRightHalfIsASpace) {
    struct Case {
        const char* name;
        std::uint32_t columns;
        std::vector<char32_t> row;  // 0: a right half
        std::string printed;
    };
    const Case cases[] = {
        {"in the last column", 3, {U'a', U'b', U'世'}, "ab "},
        {"before another character", 4, {U'世', U'|', U'c', U'd'}, " |cd"},
        {"before a space", 3, {U'a', U'世', U' '}, "a  "},
        {"with its right half", 4, {U'a', U'世', 0, U'b'}, "a世b"},
    };
    for (const Case& c : cases) {
        CellGrid g(c.columns, 1, kBlack);
        for (std::uint32_t i = 0; i < c.columns; ++i) g.at(i, 0).ch = c.row[i];
        const std::string out = draw(nullptr, g, false);
        EXPECT_EQ(out.substr(out.rfind('H') + 1), c.printed) << c.name;
    }
}

// The same from a scene: wide text cut by a clip, or half covered by an opaque box drawn later.
TEST(CellWriter, WideCharactersCutByTheSceneStayInTheirCells) {
    using namespace gfx::scene;
    auto text = [](Scene& s, std::string t, Vec2 pos) {
        s.commands.emplace_back(cmd::Text{std::move(t), pos, {1, 1, 1, 1}, 1.0f, 0, false, false, false});
    };
    Scene clipped;
    clipped.clear_colour = kBlack;
    clipped.push_clip({0, 0, 3, 1});
    text(clipped, "ab世界", {0, 0});
    clipped.pop_clip();
    text(clipped, "|z", {3, 0});
    Scene covered;
    covered.clear_colour = kBlack;
    text(covered, "世界", {0, 0});
    covered.fill_rect({3, 0, 1, 1}, kBlack);
    const struct {
        const char* name;
        const Scene& scene;
        std::string printed;
    } cases[] = {{"clipped", clipped, "ab |z"}, {"covered", covered, "世   "}};
    for (const auto& c : cases) {
        const CellGrid g = gfx::cells::render_cells(c.scene, 5, 1);
        const std::string out = draw(nullptr, g, false);
        EXPECT_EQ(out.substr(out.rfind('H') + 1), c.printed) << c.name;
    }
}

// A wide character drawn over the left half of another leaves two right halves in a row. A
// change to the second must rewrite the character two cells back: the space printed for the
// first right half would otherwise erase it on the terminal while the grid still holds it.
TEST(CellWriter, AChangedRightHalfPullsInItsCharacterPastAnotherRightHalf) {
    CellGrid before(5, 1, kBlack);
    before.at(1, 0).ch = U'世';
    before.at(2, 0).ch = 0;
    before.at(3, 0).ch = 0;
    CellGrid after = before;
    after.at(3, 0).bg = {1, 0, 0, 1};
    std::vector<std::uint8_t> changed;
    compare_grids(&before, after, changed);
    EXPECT_EQ(changed, (std::vector<std::uint8_t>{0, 1, 1, 1, 0}));
    const std::string out = draw(&before, after, false);
    EXPECT_EQ(visible(out), "^[[0m^[[1;2H世 ");
}

namespace {

// A terminal as the writer's output meets it: cursor moves, and characters one or two columns
// wide with autowrap on; overwriting either half of a wide character blanks its other half.
struct ModelTerminal {
    std::uint32_t w, h;
    std::vector<char32_t> cells;  // 0: the right half of the wide character to the left
    std::uint32_t x = 0, y = 0;
    bool pending_wrap = false;
    std::string faults;

    ModelTerminal(std::uint32_t width, std::uint32_t height)
        : w(width), h(height), cells(std::size_t{width} * height, U'?') {}
    char32_t& at(std::uint32_t col, std::uint32_t row) { return cells[col + std::size_t{w} * row]; }

    void overwrite(std::uint32_t col) {
        if (at(col, y) == 0 && col > 0) at(col - 1, y) = U' ';
        if (at(col, y) != 0 && gfx::cells::char_width(at(col, y)) == 2 && col + 1 < w) at(col + 1, y) = U' ';
    }
    void print(char32_t c) {
        const std::uint32_t width = gfx::cells::char_width(c) == 2 ? 2 : 1;
        if (pending_wrap || x + width > w) {
            faults += pending_wrap ? "wrapped " : "wide character wrapped ";
            pending_wrap = false;
            x = 0;
            if (++y >= h) {
                faults += "scrolled ";
                y = h - 1;
            }
        }
        overwrite(x);
        if (width == 2) overwrite(x + 1);
        at(x, y) = c;
        if (width == 2) at(x + 1, y) = 0;
        x += width;
        if (x >= w) {
            x = w - 1;
            pending_wrap = true;
        }
    }
    void feed(std::string_view s) {
        for (std::size_t i = 0; i < s.size();) {
            if (s[i] == '\x1b') {
                std::size_t end = i + 2;
                while (end < s.size() && !(s[end] >= 0x40 && s[end] <= 0x7E)) ++end;
                if (end < s.size() && s[end] == 'H') {
                    unsigned row = 1, col = 1;
                    std::sscanf(std::string(s.substr(i + 2, end - i - 2)).c_str(), "%u;%u", &row, &col);
                    y = row - 1;
                    x = col - 1;
                    pending_wrap = false;
                }
                i = end + 1;
                continue;
            }
            const auto b = static_cast<unsigned char>(s[i]);
            const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            char32_t c = len == 1 ? b : b & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            print(c);
            i += len;
        }
    }
};

// What the terminal should show for a grid: its characters, a wide one only where its right
// half follows it.
std::string shown(const CellGrid& g) {
    std::string out;
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.columns; ++c) {
            const char32_t ch = g.at(c, r).ch;
            const bool wide_left = c > 0 && g.at(c - 1, r).ch != 0 && gfx::cells::char_width(g.at(c - 1, r).ch) == 2;
            const bool half_follows = c + 1 < g.columns && g.at(c + 1, r).ch == 0;
            char32_t e = ch == 0 ? (wide_left ? U'~' : U' ') : gfx::cells::printable(ch);
            if (ch != 0 && gfx::cells::char_width(e) == 2 && !half_follows) e = U' ';
            encoding::utf8::append(out, e);
        }
        out += '|';
    }
    return out;
}

std::string shown(ModelTerminal& t) {
    std::string out;
    for (std::uint32_t r = 0; r < t.h; ++r) {
        for (std::uint32_t c = 0; c < t.w; ++c) encoding::utf8::append(out, t.at(c, r) == 0 ? U'~' : t.at(c, r));
        out += '|';
    }
    return out;
}

}  // namespace

// Frames of overlapping wide and narrow text, clips and boxes, each written as changed cells
// only, leave the terminal showing exactly the last grid, never wrapping or scrolling.
TEST(CellWriter, FramesOfWideTextKeepTheTerminalEqualToTheGrid) {
    std::mt19937 rng(7);
    const char* pieces[] = {"a", "世", "e\xcc\x81", " ", "界", "\xea\xb0\x80", "\xf0\x9f\x98\x80"};
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    for (int trial = 0; trial < 1000; ++trial) {
        const std::uint32_t w = 1 + pick(9), h = 1 + pick(3);
        ModelTerminal term(w, h);
        std::optional<CellGrid> previous;
        for (int frame = 0; frame < 6; ++frame) {
            gfx::scene::Scene s;
            s.clear_colour = kBlack;
            for (std::uint32_t k = 0, n = 1 + pick(5); k < n; ++k) {
                const float x = static_cast<float>(pick(w + 1)), y = static_cast<float>(pick(h));
                const std::uint32_t kind = pick(4);
                if (kind == 0) {
                    s.fill_rect({x, y, static_cast<float>(1 + pick(3)), 1}, {static_cast<float>(pick(2)), 0, 0, 1});
                    continue;
                }
                std::string text;
                for (std::uint32_t c = 0, len = 1 + pick(5); c < len; ++c) text += pieces[pick(7)];
                if (kind == 3) s.push_clip({static_cast<float>(pick(w)), 0, static_cast<float>(1 + pick(w)), 3});
                s.commands.emplace_back(
                    gfx::scene::cmd::Text{text, {x, y}, {1, 1, 1, 1}, 1.0f, 0, false, false, false, false});
                if (kind == 3) s.pop_clip();
            }
            const CellGrid g = gfx::cells::render_cells(s, w, h);
            term.feed(draw(previous ? &*previous : nullptr, g, false));
            ASSERT_EQ(shown(term), shown(g)) << "trial " << trial << ", frame " << frame;
            ASSERT_EQ(term.faults, "") << "trial " << trial << ", frame " << frame;
            previous = g;
        }
    }
}
