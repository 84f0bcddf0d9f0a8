/*
 * Checks that splitting a frame into horizontal bands for several workers changes no pixel. The
 * first tests pin the arithmetic: how many workers a frame gets, which rows each takes, and how a
 * dirty rectangle in cells becomes pixel rows and a clip. The later ones render a demo and seeded
 * random scenes with one band and with many, and compare whole buffers. The last checks that a
 * buffer too small for its frame stops the process.
 */
#include <gtest/gtest.h>

#include <random>

#include "gfx/image/bands.hpp"
#include "scene_json.hpp"
#include "test_util.hpp"

using namespace gfx::image::bands;
using namespace gfx::scene;

TEST(Bands, WorkerCounts) {
    struct Case {
        std::int64_t rows;
        std::uint64_t width;
        unsigned available, workers;
    } cases[] = {
        {1080, 1920, 8, 3}, {2160, 3840, 4, 4}, {2160, 3840, 32, 15}, {16384, 16384, 64, 16},
        {273, 1920, 8, 1},  // 524,160 px: inline
        {274, 1920, 8, 1},  // 526,080 px: one worker's worth is still one
        {546, 1920, 8, 1}, {547, 1920, 8, 2},  {1080, 1920, 0, 1}, {0, 1920, 8, 1},
    };
    // The expected counts fit one worker per whole 524,288 pixels, limited by the available count
    // and by 16, and never below 1. 1080 x 1920 is 2,073,600 pixels, 3.95 shares, so 3 workers;
    // 547 x 1920 is 1,050,240, just over two shares, while 546 rows fall just short.
    for (const auto& c : cases) EXPECT_EQ(worker_count(c.rows, c.width, c.available), c.workers) << c.rows;
    const auto bands = band_rows({0, 1080}, 3);
    ASSERT_EQ(bands.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(bands[k].first, 360 * k);
        EXPECT_EQ(bands[k].end, 360 * (k + 1));
    }
    // Fewer bands than workers when the rows run out.
    EXPECT_EQ(band_rows({10, 15}, 4).size(), 3u);  // bands of 2: 10-12, 12-14, 14-15
    EXPECT_EQ(band_rows({10, 15}, 4).back().end, 15);
}

TEST(Bands, RowsToRedrawAndClips) {
    // At zoom 4 a cell is 16 pixels tall, so y 2.5 starts at row 40 and the bottom edge 3.5 ends
    // before row 56.
    const RowRange r = rows_to_redraw({0, 2.5f, 10, 1}, 1000, 4);
    EXPECT_EQ(r.first, 40);
    EXPECT_EQ(r.end, 56);  // rows 40 to 55
    // The rectangle covers rows -48 to 1552, which must be cut to the frame's 0 to 50.
    EXPECT_EQ(rows_to_redraw({0, -3, 10, 100}, 50, 4).first, 0);
    EXPECT_EQ(rows_to_redraw({0, -3, 10, 100}, 50, 4).end, 50);
    // A y that is not a number must still give a usable first row, so it falls back to the top.
    EXPECT_EQ(rows_to_redraw({0, std::nanf(""), 10, 1}, 50, 4).first, 0);
    // The band's clip reaches one pixel beyond its rows on each side, 31 to 65 instead of 32 to
    // 64, while x and width come straight from the dirty rectangle.
    const Bounds clip = band_clip({32, 64}, {1, 0, 10, 100}, 4);
    EXPECT_FLOAT_EQ(clip.y, 31.0f / 16.0f);
    EXPECT_FLOAT_EQ(clip.y + clip.h, 65.0f / 16.0f);
    EXPECT_EQ(clip.x, 1.0f);
    EXPECT_EQ(clip.w, 10.0f);
    EXPECT_EQ(band_clip({0, 16}, {0, 0.5f, 10, 100}, 4).y, 0.5f);  // never above the dirty rectangle
}

TEST(Bands, OnlyTheDirtyRowsChange) {
    Scene s;
    s.fill_rect({-10, -10, 1000, 1000}, {1, 1, 1, 1});
    s.fill_path(resolve::rect_path({0, 0, 300, 300}), {0, 0, 1, 0.5f});
    for (unsigned workers : {1u, 2u, 5u}) {
        // 7 marks untouched pixels. It has a zero alpha byte, and the opaque white fill lies under
        // everything drawn, so a redrawn pixel cannot come out as 7.
        std::vector<std::uint32_t> px(320 * 300, 7);
        // Rows 100 to 199 at zoom 4: y = 6.25 cells, h = 6.25 cells.
        render_scene_workers(s, px, 320, 300, 4, {0, 6.25f, 40, 6.25f}, workers);
        for (int y = 0; y < 300; ++y) {
            const bool inside = y >= 100 && y < 200;
            for (int x = 0; x < 320; x += 7)
                ASSERT_EQ(px[y * 320 + x] != 7u, inside) << workers << " row " << y;
        }
    }
}

namespace {

gfx::bitmap::Bitmap random_bitmap(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255), kind(0, 2), side(1, 12);
    if (kind(rng) == 0) {
        // Doubling the sides keeps both even, which from_nv12 requires; the interleaved chroma
        // plane is then half the size of the luma plane.
        const std::uint32_t w = 2 * static_cast<std::uint32_t>(side(rng)), h = 2 * static_cast<std::uint32_t>(side(rng));
        std::vector<std::uint8_t> y(w * h), uv(w * h / 2);
        for (auto& v : y) v = static_cast<std::uint8_t>(byte(rng));
        for (auto& v : uv) v = static_cast<std::uint8_t>(byte(rng));
        return *gfx::bitmap::Bitmap::from_nv12(w, h, y, uv);
    }
    const bool translucent = kind(rng) == 0;
    const std::uint32_t w = static_cast<std::uint32_t>(side(rng)), h = static_cast<std::uint32_t>(side(rng));
    std::vector<std::uint8_t> px(w * h * 4);
    // Every fourth byte is alpha. Unless the bitmap was drawn as translucent these are 255, so
    // both opaque and blended image drawing get covered.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3 && !translucent) ? 255 : static_cast<std::uint8_t>(byte(rng));
    auto bm = *gfx::bitmap::Bitmap::from_rgba(w, h, px, false);
    bm.nearest = kind(rng) == 1;
    return bm;
}

// A scene of every command kind at random places around a 32 x 12 cell frame.
Scene random_scene(std::uint32_t seed) {
    // The seed fixes the generator's sequence, but the distributions and the order in which
    // function arguments draw from it depend on the toolchain. A seed from a failure message
    // therefore names the same scene only with the same build setup.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> x(-4, 36), y(-2, 14), size(0, 12), unit(0, 1), small(0, 3);
    std::uniform_int_distribution<int> pick(0, 16);
    // About a third of the colours are forced fully opaque, since a random alpha would almost
    // never be exactly 1.
    auto colour = [&] { return Rgba{unit(rng), unit(rng), unit(rng), unit(rng) < 0.3f ? 1.0f : unit(rng)}; };
    // Cells are twice as tall as wide, so halving the height keeps the typical rectangle roughly
    // square in pixels.
    auto rect = [&] { return Bounds{x(rng), y(rng), size(rng), size(rng) * 0.5f}; };
    auto path = [&] {
        PathEls els{PathEl::move_to({x(rng), y(rng)})};
        const int n = 2 + pick(rng) % 5;
        for (int i = 0; i < n; ++i) {
            switch (pick(rng) % 3) {
                case 0: els.push_back(PathEl::line_to({x(rng), y(rng)})); break;
                case 1: els.push_back(PathEl::quad_to({x(rng), y(rng)}, {x(rng), y(rng)})); break;
                default: els.push_back(PathEl::cubic_to({x(rng), y(rng)}, {x(rng), y(rng)}, {x(rng), y(rng)})); break;
            }
        }
        if (pick(rng) % 2) els.push_back(PathEl::close());
        return els;
    };
    Scene s;
    int depth = 0;
    // Gives an odd number of commands from 5 to 37.
    const int count = 5 + pick(rng) * 2;
    for (int i = 0; i < count; ++i) {
        switch (pick(rng)) {
            case 0: case 1: s.fill_rect(rect(), colour()); break;
            case 2: s.rounded_rect(rect(), colour(), small(rng)); break;
            case 3: s.border(rect(), colour(), pick(rng) % 2 ? 0.0f : small(rng)); break;
            case 4: s.fill_path(path(), colour()); break;
            case 5: s.fill_path_even_odd(path(), colour()); break;
            case 6: {
                std::vector<float> dash;
                if (pick(rng) % 2) dash = {small(rng) + 0.1f, small(rng)};
                s.path(path(), pick(rng) % 2 ? std::optional<Rgba>(colour()) : std::nullopt,
                       Stroke{colour(), small(rng) * 0.5f, dash, small(rng), static_cast<LineCap>(pick(rng) % 3)},
                       pick(rng) % 2);
                break;
            }
            case 7: s.image(rect(), random_bitmap(rng)); break;
            case 8: s.shadow(rect(), colour(), small(rng), small(rng), small(rng) - 1, small(rng) - 1); break;
            case 9: s.push_clip(rect()); ++depth; break;
            case 10: s.push_clip_path(path()); ++depth; break;
            case 11: {
                const float a = unit(rng) * 6.28f;
                // Either a plain shift or a rotation by up to about a full turn, so clips and
                // fills meet both axis-aligned and slanted transforms.
                s.push_transform(pick(rng) % 2 ? Affine{1, 0, 0, 1, x(rng) * 0.2f, y(rng) * 0.2f}
                                               : Affine{std::cos(a), std::sin(a), -std::sin(a), std::cos(a), x(rng), y(rng)});
                break;
            }
            // Reaches 1.2 on purpose of range: opacities above 1 must render the same in every
            // banding too.
            case 12: s.push_opacity(unit(rng) * 1.2f); break;
            // Pops are drawn independently of pushes, so a scene may pop with nothing pushed or
            // end with entries still open. Each band replays the same commands and has to treat
            // such cases alike.
            case 13: s.pop_clip(); break;
            case 14: s.pop_transform(); break;
            case 15: s.pop_opacity(); break;
            default:
                s.commands.emplace_back(cmd::Text{"band", {x(rng), y(rng)}, colour(), 1, 0, false, false, true, false});
                break;
        }
    }
    return s;
}

std::vector<std::uint32_t> render(const Scene& s, std::uint64_t w, std::int32_t h, std::uint32_t q, Bounds dirty,
                                  unsigned workers) {
    // A recognisable background with zero alpha stays wherever nothing is drawn, so comparing
    // whole buffers also exposes a band that writes outside its rows.
    std::vector<std::uint32_t> px(w * static_cast<std::uint64_t>(h), 0x00332211);
    render_scene_workers(s, px, w, h, q, dirty, workers);
    return px;
}

}  // namespace

TEST(Bands, BandedEqualsOneBand) {
    // The demo at zoom 4 and 6, every worker count.
    const Scene demo = gfx_tool::demo_scene();
    for (std::uint32_t q : {4u, 6u}) {
        // A cell is 2q by 4q pixels, so 160q by 120q is exactly the 80 x 30 cells of the dirty
        // rectangle at either zoom.
        const std::uint64_t w = 160 * q;
        const std::int32_t h = static_cast<std::int32_t>(120 * q);
        const Bounds all{0, 0, 80, 30};
        const auto one = render(demo, w, h, q, all, 1);
        for (unsigned workers = 2; workers <= 16; ++workers)
            ASSERT_EQ(render(demo, w, h, q, all, workers), one) << "q " << q << " workers " << workers;
    }
    // 200 random scenes, with 1 to 16 workers, whole frames and dirty rectangles.
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        const Scene s = random_scene(seed);
        const unsigned workers = 1 + seed % 16;
        // Every third seed uses a rectangle with fractional edges: at 16 pixels per cell it runs
        // from 27.2 to 153.6, so its first and last rows are partly covered.
        const Bounds dirty = seed % 3 == 0 ? Bounds{3.3f, 1.7f, 20, 7.9f} : Bounds{0, 0, 32, 12};
        const auto one = render(s, 256, 192, 4, dirty, 1);
        ASSERT_EQ(render(s, 256, 192, 4, dirty, workers), one) << "seed " << seed << " workers " << workers;
        // Trying all worker counts on every seed would be slow, so each twentieth seed does it and
        // the others try one count.
        if (seed % 20 == 0) {
            for (unsigned k = 2; k <= 16; ++k) ASSERT_EQ(render(s, 256, 192, 4, dirty, k), one) << seed << " " << k;
        }
    }
}

TEST(BandsDeath, ShortOrOverflowingBufferStops) {
    // This style starts the test binary afresh for the child instead of only forking, which
    // matters when earlier renders may have used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Scene s;
    s.fill_rect({0, 0, 10, 10}, {1, 1, 1, 1});
    std::vector<std::uint32_t> px(100 * 99);
    EXPECT_DEATH(render_scene(s, px, 100, 100, 4, {0, 0, 10, 10}), "buffer holds 9900 pixels, frame 100x100 needs 10000");
    EXPECT_DEATH(render_scene_workers(s, px, 100, 100, 4, {0, 0, 10, 10}, 4), "needs 10000");
    // The product of width and height does not fit in 64 bits; a wrapped product could look small
    // enough for the buffer, so the overflow needs its own check.
    EXPECT_DEATH(render_scene(s, px, UINT64_MAX / 2, 1000, 4, {0, 0, 10, 10}), "overflows");
}
