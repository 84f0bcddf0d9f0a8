// Software text drawing: placement of monospace and proportional glyphs, shrinking, underline,
// clipping, phases.
#include <gtest/gtest.h>

#include "gfx/font/font.hpp"
#include "gfx/font/prop.hpp"
#include "gfx/image/draw.hpp"
#include "test_util.hpp"

using namespace gfx::image::draw;
using gfx_test::Frame;

namespace font_test {
std::uint16_t dm_sans();
}

namespace {

constexpr Rgba kWhite{1, 1, 1, 1};
constexpr Bounds kAll{-1000, -1000, 4000, 4000};

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // inclusive
    bool empty() const { return x1 < 0; }
};

// Bounding box of drawn pixels in columns [cx0, cx1).
Box drawn(const Frame& f, int cx0 = 0, int cx1 = -1) {
    if (cx1 < 0) cx1 = f.w;
    Box b;
    for (int y = 0; y < f.h; ++y)
        for (int x = cx0; x < cx1; ++x)
            if (f.at(x, y) != 0) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
            }
    return b;
}

}  // namespace

TEST(Text, MonoHalfScaleShrinksIntoTheCellBottom) {
    // Each glyph is point-sampled into 4 x 8 pixels at (pen + 2, y + 8); the pen advances 4 pixels.
    Frame f(64, 32);
    draw_text(f.target(), 10, 4, "HW", kAll, kWhite, 4, TextStyle{0.5f}, nullptr);
    const char32_t chars[] = {U'H', U'W'};
    for (int k = 0; k < 2; ++k) {
        const auto box = gfx::font::mono_glyph(chars[k], 4);
        const int left = 10 + 4 * k + 2, top = 4 + 8;
        for (int y = 0; y < 32; ++y)
            for (int x = 10 + 4 * k; x < 10 + 4 * k + 8 && x < 64; ++x) {
                const bool inside = x >= left && x < left + 4 && y >= top && y < top + 8;
                if (!inside) {
                    if ((x >= left && x < left + 4) || (k == 0 && x < left)) {
                        EXPECT_EQ(f.at(x, y), 0u) << k << ": " << x << "," << y;
                    }
                    continue;
                }
                const std::uint8_t src = box[static_cast<std::size_t>((y - top) * 2) * 8 + static_cast<std::size_t>((x - left) * 2)];
                EXPECT_EQ(f.at(x, y) != 0, src != 0) << k << ": " << x << "," << y;
            }
    }
}

TEST(Text, MonoPlacementScalesAndControls) {
    auto one = gfx::font::cached_mono_glyph(U'H', 4, false, false);
    // Scale 1.5 keeps the glyph size and spaces cells 12 pixels apart.
    Frame f(64, 16), g(64, 16);
    draw_text(f.target(), 0, 0, "HH", kAll, kWhite, 4, TextStyle{1.5f}, nullptr);
    draw_text(g.target(), 0, 0, "H", kAll, kWhite, 4, TextStyle{1.0f}, nullptr);
    const Box h = drawn(g), h1 = drawn(f, 0, 12), h2 = drawn(f, 12, 64);
    EXPECT_EQ(h1.x0, h.x0);
    EXPECT_EQ(h2.x0, h.x0 + 12);
    EXPECT_EQ(h2.x1 - h2.x0, h.x1 - h.x0);

    // A control character and a space draw nothing and advance one cell.
    Frame c(64, 16);
    draw_text(c.target(), 0, 0, "\t H", kAll, kWhite, 4, TextStyle{}, nullptr);
    EXPECT_EQ(drawn(c, 0, 16).x1, -1);
    EXPECT_EQ(drawn(c).x0, h.x0 + 16);

    // A wide character spans two cells.
    Frame w(64, 16);
    draw_text(w.target(), 0, 0, "\xE4\xB8\xADH", kAll, kWhite, 4, TextStyle{}, nullptr);
    EXPECT_EQ(drawn(w, 16, 64).x0, h.x0 + 16);
    (void)one;
}

TEST(Text, UnderlineAndClip) {
    Frame f(64, 32);
    TextStyle st;
    st.underline = 1;
    draw_text(f.target(), 0, 0, "", kAll, kWhite, 4, st, nullptr);
    EXPECT_TRUE(drawn(f).empty()) << "empty text: a bar of zero width";
    draw_text(f.target(), 0, 0, "  ", kAll, kWhite, 4, st, nullptr);
    const Box bar = drawn(f);
    EXPECT_EQ(bar.y0, 14);
    EXPECT_EQ(bar.y1, 14);
    EXPECT_EQ(bar.x0, 0);
    EXPECT_EQ(bar.x1, 15);

    // Origin left of the clip: only columns inside the clip are drawn, pixel by pixel.
    Frame full(64, 16), clipped(64, 16);
    draw_text(full.target(), -3, 0, "WW", kAll, kWhite, 4, TextStyle{}, nullptr);
    draw_text(clipped.target(), -3, 0, "WW", Bounds{5, 0, 100, 16}, kWhite, 4, TextStyle{}, nullptr);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 64; ++x) EXPECT_EQ(clipped.at(x, y), x < 5 ? 0u : full.at(x, y)) << x << "," << y;
}

TEST(Text, ProportionalPhasesAndShrink) {
    const std::uint16_t id = font_test::dm_sans();
    // The same character half a pixel further right uses the phase-2 raster, not a shifted copy.
    TextStyle st;
    st.font = id;
    Frame at0(32, 32), at_half(32, 32);
    draw_text(at0.target(), 4.0f, 0, "l", kAll, kWhite, 4, st, nullptr);
    draw_text(at_half.target(), 4.5f, 0, "l", kAll, kWhite, 4, st, nullptr);
    const auto p2 = gfx::font::prop::glyph(U'l', id, 4, false, false, 2, 8);
    Frame expect(32, 32);
    blit_coverage(expect.target(), 4.0f + static_cast<float>(p2.xmin), static_cast<float>(p2.top), p2.pixels->data(),
                  p2.pixels->size(), p2.width, p2.height, kAll, kWhite, nullptr);
    EXPECT_EQ(at_half.px, expect.px);
    EXPECT_NE(at_half.px, at0.px);

    Frame f(64, 32);
    draw_text(f.target(), 0, 0, "H", kAll, kWhite, 4, st, nullptr);
    const Box h = drawn(f);
    EXPECT_EQ(h.y1, 11) << "the baseline lies 12 pixels below the line top";
    Frame s(64, 32);
    st.scale = 0.5f;
    draw_text(s.target(), 0, 0, "H", kAll, kWhite, 4, st, nullptr);
    const Box hs = drawn(s);
    EXPECT_NEAR(hs.y1 - hs.y0 + 1, (h.y1 - h.y0 + 1) / 2.0, 1.0);
}

TEST(Text, WholePixelBlitsFollowThePixelRule) {
    // Glyphs at whole pixels blend eight pixels at a time over the rows and columns inside the
    // clip and the band; a quarter pixel further right, the same bytes land on the same pixels one
    // by one. Both must give identical words for every coverage byte over every background byte,
    // tails of every length, odd colours, clips, bands and fractional rows.
    const Rgba colours[] = {{1, 1, 1, 1},        {0.2f, 0.5f, 0.9f, 0.6f}, {1.5f, -0.2f, 0.3f, 1},
                            {0.7f, 0.1f, 0.4f, 0.003f}, {0, 0, 0, 2},            {0.5f, 0.5f, 0.5f, -0.5f},
                            {NAN, 0.5f, 0.5f, 1}};
    struct Placement {
        float y;
        Bounds clip;                 // the whole-pixel blit's clip; the other's is a quarter further
        std::int32_t band0, band1;  // rows of the band
    };
    const Placement placements[] = {
        {0.0f, kAll, 0, 264},
        {3.7f, kAll, 0, 264},
        {-5.0f, {3, 20.5f, 9, 100}, 0, 264},
        {2.0f, kAll, 40, 101},
    };
    for (const std::uint32_t w : {256u, 1u, 7u, 8u, 9u, 13u, 16u, 17u}) {
        const std::uint32_t h = 256;
        std::vector<std::uint8_t> cov(static_cast<std::size_t>(w) * h);
        for (std::uint32_t i = 0; i < h; ++i)
            for (std::uint32_t j = 0; j < w; ++j)
                cov[i * w + j] = static_cast<std::uint8_t>(w == 256 ? j : (i * 31 + j * 17) % 256);
        for (const Placement& p : placements) {
            for (const Rgba& c : colours) {
                // Row i's background: i, 255 - i and 7 i in its three channels, a stray top byte.
                const auto fw = static_cast<std::int32_t>(w) + 2, fh = static_cast<std::int32_t>(h) + 8;
                Frame whole(fw, fh);
                for (std::int32_t i = 0; i < fh; ++i)
                    for (std::int32_t x = 0; x < fw; ++x) {
                        const auto b = static_cast<std::uint32_t>(i) & 255;
                        whole.px[static_cast<std::size_t>(i * fw + x)] = 0xA5000000u | b << 16 | (255 - b) << 8 | ((b * 7) & 255);
                    }
                Frame single = whole;
                auto band = [&](Frame& f) {
                    return BandTarget{std::span(f.px).subspan(static_cast<std::size_t>(p.band0 * fw),
                                                              static_cast<std::size_t>((p.band1 - p.band0) * fw)),
                                      fw, p.band0, p.band1};
                };
                Bounds quarter = p.clip;
                quarter.x += 0.25f;
                blit_coverage(band(whole), 1.0f, p.y, cov.data(), cov.size(), w, h, p.clip, c, nullptr);
                blit_coverage(band(single), 1.25f, p.y, cov.data(), cov.size(), w, h, quarter, c, nullptr);
                ASSERT_EQ(whole.px, single.px) << "width " << w << ", y " << p.y << ", colour " << c.r << " " << c.g
                                               << " " << c.b << " " << c.a;
            }
        }
    }
}
