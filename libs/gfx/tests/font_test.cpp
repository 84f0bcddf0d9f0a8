// Fonts: registry limits and messages, measurement in cells, monospace boxes and atlas,
// proportional glyphs and atlas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "gfx/font/fallback.hpp"
#include "gfx/font/font.hpp"
#include "gfx/font/prop.hpp"

using namespace gfx::font;

namespace font_test {

// Returns the whole file as bytes. A file that can't be opened only records a failure here and
// gives an empty vector, so the caller carries on and register_font is handed no bytes.
std::vector<std::uint8_t> read_fixture(const std::string& rel) {
    std::ifstream in(std::string(GFX_FONT_CACHE) + "/" + rel, std::ios::binary);
    EXPECT_TRUE(in) << rel << ": run scripts/install-deps.sh";
    return {std::istreambuf_iterator<char>(in), {}};
}

// DM Sans Regular, registered once per process as the first proportional font.
std::uint16_t dm_sans() {
    // The static initialiser runs once however many tests ask, so the id stays valid after the
    // registry is full. Ids are handed out in order, so this call must come before any other
    // register_font success for the font to be number 1. A failed registration gives 0.
    static const std::uint16_t id = [] {
        auto r = register_font(read_fixture("dm-sans/DMSans_400Regular.ttf"));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::uint16_t{0};
    }();
    return id;
}

// The static flag keeps repeated calls from adding the same face twice, since tests in more than
// one file may ask for it. It is set even when registration fails, so the failure is reported once
// and not retried.
void noto_emoji_fallback() {
    static const bool done = [] {
        auto r = gfx::font::fallback::register_font(read_fixture("noto-emoji/NotoEmoji_400Regular.ttf"));
        EXPECT_TRUE(r) << r.error();
        return true;
    }();
    (void)done;
}

}  // namespace font_test

using font_test::dm_sans;

// Leaves the registry full for the rest of the process. Later tests can still use DM Sans because
// its id is taken first and remembered, but a test that registers another proportional font after
// this one would fail.
TEST(Registry, LimitsAndMessages) {
    const std::uint16_t first = dm_sans();
    ASSERT_EQ(first, 1);

    auto big = register_font(std::vector<std::uint8_t>(kMaxFontBytes, 0));
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().starts_with("font parse: ")) << "exactly the limit passes the size check: " << big.error();
    // One byte over the limit gets the size message instead of a parse error, so the size is
    // checked before the parser sees the data.
    auto bigger = register_font(std::vector<std::uint8_t>(kMaxFontBytes + 1, 0));
    ASSERT_FALSE(bigger);
    EXPECT_EQ(bigger.error(), "font file exceeds 67108864 bytes");

    auto junk = register_font({'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'});
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().starts_with("font parse: ")) << junk.error();
    // The parser's own reason must follow the prefix.
    EXPECT_GT(junk.error().size(), std::string("font parse: ").size());

    // DM Sans with its horizontal header's tag renamed away.
    auto no_hhea = font_test::read_fixture("dm-sans/DMSans_400Regular.ttf");
    const std::string bytes(no_hhea.begin(), no_hhea.end());
    // The table directory sits at the front of a font file, so the first match is the directory's
    // tag and not a chance run of glyph data. Changing one letter keeps every offset and the file
    // length as they were.
    const auto at = bytes.find("hhea");
    ASSERT_NE(at, std::string::npos);
    no_hhea[at] = 'x';
    auto bare = register_font(no_hhea);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "font has no horizontal metrics");

    // The same bytes twice get two ids; fill the registry, then one more fails.
    const auto medium = font_test::read_fixture("dm-sans/DMSans_500Medium.ttf");
    std::uint16_t last = first;
    // Ids continue without gaps from 1, so fifteen copies succeed as 2 to 16 and the next attempt
    // ends the loop.
    for (;;) {
        auto r = register_font(medium);
        if (!r) {
            EXPECT_EQ(r.error(), "at most 16 proportional fonts can be registered");
            break;
        }
        EXPECT_EQ(*r, last + 1);
        last = *r;
    }
    EXPECT_EQ(last, 16);
    EXPECT_GT(text_width("a", 16), 0.0f);
    EXPECT_EQ(text_width("a", 1), text_width("a", 1));
}

TEST(Measure, CellWidths) {
    for (std::uint16_t id : {0, 1, 99}) {
        const float w = text_width("", id);
        // -0.0 compares equal to 0.0, so this check can't tell the sign and signbit has to.
        EXPECT_EQ(w, 0.0f);
        EXPECT_TRUE(std::signbit(w)) << "empty text is -0.0 for id " << id;
    }
    // The escapes are UTF-8: E4 B8 AD is U+4E2D, E1 9F 98 is U+17D8 and C2 85 is the control
    // U+0085. In the last case the cut-off sequence counts as a single bad character, so 1 + 1 + 1
    // = 3.
    struct Case {
        const char* text;
        float cells;
    } cases[] = {{"a", 1}, {"\xE4\xB8\xAD", 2}, {"\xE1\x9F\x98", 3}, {"\t", 1}, {"\xC2\x85", 1},
                 {"\xFF", 1},  // a bad byte measures as U+FFFD
                 {"ab\xE4\xB8", 3}};
    for (const auto& c : cases) EXPECT_EQ(text_width(c.text, 0), c.cells) << c.text;
    EXPECT_EQ(cell_width(0), 1u);
    EXPECT_EQ(cell_width(0x0301), 1u) << "zero width counts 1";
    EXPECT_EQ(cell_width(0x17D8), 3u);
}

TEST(Measure, ProportionalAndUnregistered) {
    const std::uint16_t id = dm_sans();
    EXPECT_EQ(char_advance(U'\t', id), 1.0f);
    EXPECT_EQ(char_advance(0x80, id), 1.0f);
    // C2 80 is U+0080, so this is two control characters at one cell each, even in a proportional
    // font.
    EXPECT_EQ(text_width("\t\xC2\x80", id), 2.0f);
    // An id with no font measures with the embedded font's advances: "M" is 1200 of 2000 units,
    // the span 2504 of 2000, two cell widths per span.
    EXPECT_NEAR(char_advance(U'M', 99), 60.0 / 100.0 / 1.252 * 2.0, 1e-4);
    // 1200 / 2000 = 0.6, divided by the span 1.252 gives 0.4792, and two cells per span make
    // 0.9585 for each M.
    EXPECT_NEAR(text_width("MM", 99), 2 * 0.9585, 1e-3);
    // DM Sans: 1000/em, 992/-310.
    const float m = char_advance(U'M', id);
    EXPECT_GT(m, 0.5f);
    EXPECT_LT(m, 2.0f);
    // Exact equality is fair here because doubling a float does not round.
    EXPECT_EQ(text_width("MM", id), 2 * m);
}

TEST(Measure, CacheStopsGrowingButStaysRight) {
    // The cache is counted per thread, so a new thread keeps entries from earlier tests out of the
    // count and leaves this thread's cache unfilled.
    std::thread([] {
        const std::uint16_t id = dm_sans();
        const float a = shape::advance(id, U'a');
        // Each new character adds an entry until the cap is reached. The letter a was measured
        // first, so it is among the stored ones.
        for (char32_t c = 0x4E00; shape::cache_size_this_thread() < 16'384; ++c) shape::advance(id, c);
        EXPECT_EQ(shape::cache_size_this_thread(), 16'384u);
        EXPECT_EQ(shape::advance(id, U'a'), a);
        // The next id has not been measured on this thread, so this is a miss with a full cache.
        // Comparing with prop_advance works whether or not that id has a font.
        EXPECT_EQ(shape::advance(id + 1, U'a'), prop_advance(U'a', id + 1)) << "past the cap still measured";
        EXPECT_EQ(shape::cache_size_this_thread(), 16'384u) << "and not stored";
    }).join();
}

TEST(Measure, PrewarmLineWithEmptyVariable) {
    ::setenv("GFX_DEBUG_STARTUP", "", 1);
    // The elapsed time differs on every run, so only the start and end of the line are compared.
    testing::internal::CaptureStderr();
    prewarm();
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("GFX_DEBUG_STARTUP");
    EXPECT_TRUE(err.starts_with("gfx-startup: font prewarm done at +")) << err;
    EXPECT_TRUE(err.ends_with("ms\n")) << err;
}

TEST(Mono, SizeSlotsAndAtlas) {
    // At q 4 a cell is 8 by 16 pixels, and fitting the 1.252 span into 16 pixels gives about 12.78
    // pixels per em.
    EXPECT_NEAR(mono_size(4), 16.0 / 1.252, 1e-3);

    // With no characters the atlas still has one row, 32 cells of 8 pixels wide. Its only covered
    // pixels are a solid 8 by 16 block in slot 0, which is why characters are numbered from slot
    // 1.
    MonoAtlas empty = build_mono_atlas({}, 4);
    EXPECT_EQ(empty.rows, 1u);
    EXPECT_EQ(empty.width, 256u);
    EXPECT_EQ(empty.height, 64u);
    std::size_t covered = 0;
    for (auto b : empty.pixels) covered += b != 0;
    EXPECT_EQ(covered, 8u * 16u);
    EXPECT_EQ(empty.pixels[0], 255);
    EXPECT_EQ(empty.pixels[15 * 256 + 7], 255);

    // Thirty narrow characters take slots 1 to 30. The wide one needs two cells but only column 31
    // is left in the row, so it starts the next row at 32 and the next free slot is 34.
    std::vector<char32_t> chars;
    for (int i = 0; i < 30; ++i) chars.push_back(U'A' + static_cast<char32_t>(i));
    chars.push_back(0x4E2D);
    MonoSlots s = assign_mono_slots(chars);
    EXPECT_EQ(s.slots.at(U'A'), 1u);
    EXPECT_EQ(s.slots.at(U'A' + 29), 30u);
    EXPECT_EQ(s.slots.at(0x4E2D), 32u);
    EXPECT_EQ(s.next, 34u);
    EXPECT_EQ(build_mono_atlas(chars, 4).rows, 2u);

    chars.pop_back();
    chars.push_back(0x17D8);  // three cells from column 31 would run past the row
    s = assign_mono_slots(chars);
    EXPECT_EQ(s.slots.at(0x17D8), 32u);
    EXPECT_EQ(s.next, 35u);

    // Up to 95 characters plus slot 0 need 96 slots at most, which is three rows of 32. Each row
    // is 64 pixels high, so the height is 192.
    MonoAtlas ascii = build_mono_atlas(printable_ascii(), 4);
    EXPECT_EQ(ascii.width, 256u);
    EXPECT_EQ(ascii.height, 192u);
    EXPECT_EQ(ascii.rows, 3u);
    // A range whose end lies before its start is empty.
    EXPECT_TRUE(range_chars(U'b', U'a').empty());
}

TEST(Mono, BoxesBoldItalic) {
    // Coverage values are unsigned, so a total of 0 means every pixel is blank.
    auto sum = [](const std::vector<std::uint8_t>& b) {
        std::size_t n = 0;
        for (auto v : b) n += v;
        return n;
    };
    for (char32_t c : {U' ', U'\t', char32_t{0}}) EXPECT_EQ(sum(mono_glyph(c, 4)), 0u);
    EXPECT_GT(sum(mono_glyph(U'!', 4)), 0u);
    EXPECT_EQ(mono_glyph(0x4E2D, 4).size(), 16u * 16u);

    // Thickening: the rightmost covered column of "l" moves right by 1, 2, 0 pixels.
    struct Case {
        std::uint32_t q;
        int grow;
    } cases[] = {{4, 1}, {8, 2}, {1, 0}};
    for (const auto& c : cases) {
        const std::size_t w = 2 * c.q, h = 4 * c.q;
        // Gives the last column with any coverage, or -1 for a blank bitmap.
        auto right_edge = [&](const std::vector<std::uint8_t>& b) {
            int edge = -1;
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x)
                    if (b[y * w + x] != 0) edge = std::max(edge, static_cast<int>(x));
            return edge;
        };
        const auto regular = *cached_mono_glyph(U'l', c.q, false, false);
        const auto bold = *cached_mono_glyph(U'l', c.q, true, false);
        EXPECT_EQ(right_edge(bold) - right_edge(regular), c.grow) << "q " << c.q;
        EXPECT_EQ(*cached_mono_glyph(U'l', c.q, true, true), bold) << "italic is byte-equal";
    }
}

TEST(Prop, SizesPhasesBold) {
    using namespace gfx::font::prop;
    const std::uint16_t id = dm_sans();
    // 16 px line, DM Sans span 1.302: 12.29 px/em, baseline 12.
    const FontRef f = resolve_font(U'H', id);
    EXPECT_NEAR(16.0f / span_per_px(f), 12.29f, 0.01f);
    const PropGlyph h = rasterize(U'H', id, 4, false, false, 0, 1.0f);
    ASSERT_GT(h.height, 0u);
    EXPECT_EQ(h.top + static_cast<std::int32_t>(h.height), 12) << "H sits on the baseline";

    // The scale is turned into eighths and held between 8 and 64: 1.3 gives 10.4 and so 10, 0.5
    // gives 4 and is raised to 8, and 20 gives 160 and is cut to 64.
    struct Case {
        float scale;
        std::uint16_t e;
    } cases[] = {{1.0f, 8}, {1.3f, 10}, {20.0f, 64}, {0.5f, 8}, {9.0f, 64}, {2.0f, 16}};
    for (const auto& c : cases) EXPECT_EQ(eighths(c.scale), c.e) << c.scale;

    // Phases 0 and 2 must differ in pixels but not in width; the one spare column beyond the raw
    // bitmap is there for both.
    const PropGlyph raw = rasterize(U'o', id, 4, false, false, 0, 1.0f);
    const PropGlyph half = rasterize(U'o', id, 4, false, false, 2, 1.0f);
    EXPECT_EQ(raw.width, half.width);
    const GlyphBitmap g = rasterize_glyph(resolve_font(U'o', id), U'o', 16.0f / span_per_px(resolve_font(U'o', id)));
    EXPECT_EQ(raw.width, g.width + 1) << "one column wider than the raw bitmap";
    EXPECT_NE(*raw.pixels, *half.pixels);
    // Bold widens the bitmap by one pixel at scale 1 and by two at scale 2.
    EXPECT_EQ(rasterize(U'o', id, 4, true, false, 0, 1.0f).width, raw.width + 1);
    const PropGlyph raw2 = rasterize(U'o', id, 4, false, false, 0, 2.0f);
    EXPECT_EQ(rasterize(U'o', id, 4, true, false, 0, 2.0f).width, raw2.width + 2);
    EXPECT_EQ(rasterize(U' ', id, 4, false, false, 0, 1.0f).width, 0u);
}

TEST(Prop, AtlasShelves) {
    using namespace gfx::font::prop;
    const std::uint16_t id = dm_sans();
    EXPECT_EQ(build_prop_atlas({}, 4, 256, 0).height, 0u);
    // A space has no pixels, so it gets no entry in the map.
    EXPECT_EQ(build_prop_atlas({PropKey{U' ', 0, 0, id, 8}}, 4, 256, 0).map.size(), 0u);

    const PropGlyph g = glyph(U'o', id, 4, false, false, 0, 8);
    const PropGlyph g1 = glyph(U'o', id, 4, false, false, 1, 8);
    // Phases 0 and 1 fill a shelf exactly; one pixel less moves phase 1 to the next shelf.
    const std::uint32_t exact = g.width + 1 + g1.width + 1;
    // The last argument is added to every y, so the first shelf is at 100. Each glyph is followed
    // by one empty pixel, which puts phase 1 at g.width + 1.
    PropAtlas a = build_prop_atlas({PropKey{U'o', 0, 0, id, 8}}, 4, exact, 100);
    EXPECT_EQ(a.map.at(GlyphKey{U'o', 0, 0, id, 8, 1}).y, 100u);
    EXPECT_EQ(a.map.at(GlyphKey{U'o', 0, 0, id, 8, 1}).x, g.width + 1);
    PropAtlas b = build_prop_atlas({PropKey{U'o', 0, 0, id, 8}}, 4, exact - 1, 100);
    EXPECT_EQ(b.map.at(GlyphKey{U'o', 0, 0, id, 8, 1}).y, 100u + g.height + 1);
    EXPECT_EQ(b.pixels.size(), static_cast<std::size_t>(exact - 1) * b.height);

    // This width would hold the glyph alone but not the empty pixel after it, and that is enough
    // to leave out every phase.
    PropAtlas narrow = build_prop_atlas({PropKey{U'o', 0, 0, id, 8}}, 4, g.width, 0);
    EXPECT_TRUE(narrow.map.empty()) << "a glyph wider than the atlas is left out";

    // The two keys differ only in their third field and must not share a place. Comparing x is
    // enough because 1024 pixels hold them all on one shelf.
    PropAtlas both = build_prop_atlas({PropKey{U'o', 0, 0, id, 8}, PropKey{U'o', 0, 1, id, 8}}, 4, 1024, 0);
    const auto up = both.map.at(GlyphKey{U'o', 0, 0, id, 8, 0});
    const auto it = both.map.at(GlyphKey{U'o', 0, 1, id, 8, 0});
    EXPECT_NE(up.x, it.x);
}
