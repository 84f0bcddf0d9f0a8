// Many threads at once: rasterising (monospace, proportional, fallback), measuring, resolving
// fallbacks through the real fc-match, registering fonts, and a 16-band text render. Run under
// ThreadSanitizer by scripts/tsan-gfx.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "gfx/font/fallback.hpp"
#include "gfx/font/font.hpp"
#include "gfx/font/prop.hpp"
#include "gfx/scene/offscreen.hpp"
#include "gfx/scene/scene.hpp"

namespace {

// A file that cannot be opened yields an empty vector instead of an error, which is why the test
// below checks for emptiness before registering.
std::vector<std::uint8_t> fixture(const std::string& rel) {
    std::ifstream in(std::string(GFX_FONT_CACHE) + "/" + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Registers one font up front so that id is valid before any thread starts, then lets the threads
// draw, measure and register at once.
TEST(Threads, FontsFromSixteenThreads) {
    const auto regular = fixture("dm-sans/DMSans_400Regular.ttf");
    ASSERT_FALSE(regular.empty());
    auto first = gfx::font::register_font(regular);
    ASSERT_TRUE(first) << first.error();
    const std::uint16_t id = *first;
    std::vector<std::thread> threads;
    std::atomic<int> drawn{0};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0, 4, 8 and 12 register the same bytes again while others are drawing with
            // that font.
            if (t % 4 == 0) (void)gfx::font::register_font(regular);
            if (t == 1) (void)gfx::font::fallback::register_font(fixture("noto-emoji/NotoEmoji_400Regular.ttf"));
            // Four of the five characters are shared between threads, while the third differs per
            // thread, U+4E2D to U+4E3C, mixing contended and distinct glyph lookups.
            for (char32_t c : {U'a', U'W', static_cast<char32_t>(0x4E2D + t), char32_t{0x2603}, char32_t{0x1F600}}) {
                auto box = gfx::font::cached_mono_glyph(c, 4, t % 2 == 0, false);
                auto g = gfx::font::prop::glyph(c, id, 4, false, false, static_cast<std::uint32_t>(t % 4), 8);
                drawn += box->empty() ? 0 : 1;
                (void)g;
                (void)gfx::font::text_width("mixed \xE4\xB8\xAD text", id);
                (void)gfx::font::char_advance(c, static_cast<std::uint16_t>(t % 3));
            }
        });
    }
    // The threads hold references to locals of this test, so they must finish before the count is
    // read. Sixteen threads with five non-empty glyphs each give 80.
    for (auto& th : threads) th.join();
    EXPECT_EQ(drawn.load(), 16 * 5);
}

TEST(Threads, SixteenBandTextRender) {
    gfx::scene::Scene s;
    for (int row = 0; row < 40; ++row) {
        gfx::scene::cmd::Text c;
        c.text = "Line \xE4\xB8\xAD of text \xE2\x98\x83 " + std::to_string(row);
        c.pos = {1, static_cast<float>(row)};
        c.colour = {1, 1, 1, 1};
        c.font = static_cast<std::uint16_t>(row % 2);
        s.commands.emplace_back(std::move(c));
    }
    // The buffer must hold 320 x 640 words, matching the size passed to the renderer.
    std::vector<std::uint32_t> px(320 * 640, 0);
    gfx::scene::render_into_scaled(s, px, 320, 640, 4, 16);
    std::size_t lit = 0;
    for (auto p : px) lit += p != 0;
    EXPECT_GT(lit, 1000u);
}
