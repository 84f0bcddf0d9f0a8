/*
 * Drives a CpuRenderer over a fake pixel surface and checks which frames are presented, which
 * rectangles go with them and what the buffer then holds. Most checks rest on one idea: a buffer
 * updated piece by piece must equal the same scene drawn from nothing. A test renders a first
 * scene to set the state that later frames are compared with, then renders a changed scene and
 * reads the fake surface's record. The renderer keeps that state between calls, so the order of
 * renders within a test matters. The last test repeats the comparison over long runs of random
 * edits.
 */
#include <gtest/gtest.h>

#include <memory>

#include "gfx/scene/offscreen.hpp"
#include "gfx/testing/fake_platform.hpp"
#include "gfx/window/cpu.hpp"

namespace {

using gfx::scene::Bounds;
using gfx::scene::Rgba;
using gfx::scene::Scene;
using gfx::scene::SharedScene;
using gfx::testing::FakeSurface;
using gfx::window::cpu::CpuRenderer;
using gfx::window::damage::PixelRect;

// A cell is 2q pixels wide and 4q high, so q = 4 gives 8 x 16 pixels: 160 / 8 = 20 columns and 96
// / 16 = 6 rows.
constexpr std::uint32_t W = 160, H = 96;  // 20 x 6 cells at q = 4

// Joins a renderer to the fake surface it draws on. The renderer owns the surface; the raw pointer
// only observes it and is valid no longer than r lives.
struct Presenter {
    FakeSurface* surface;
    std::unique_ptr<CpuRenderer> r;
    Presenter() {
        auto s = std::make_unique<FakeSurface>();
        // The address must be taken before the move below, which leaves s null.
        surface = s.get();
        r = std::make_unique<CpuRenderer>(std::move(s));
    }
    // Returns true when a frame was presented and false when there was nothing new. An error is
    // recorded as a test failure and then also returns false, so tests that expect an error call
    // r->render directly.
    bool render(const SharedScene& s, std::uint32_t w = W, std::uint32_t h = H, std::uint32_t q = 4) {
        auto res = r->render(s, w, h, q);
        EXPECT_TRUE(res.has_value()) << (res ? "" : res.error());
        return res.value_or(false);
    }
};

// Builds the scene most tests share, with the caret as the one part that varies between frames.
// The caret is drawn under a translation of two cells to the right, so a caret given at x = 5
// appears at x = 7 and its damage must be computed after the transform.
SharedScene scene_with(Bounds caret, Rgba clear = {0.2f, 0.2f, 0.3f, 1}) {
    auto s = std::make_shared<Scene>();
    s->clear_colour = clear;
    s->fill_rect({1, 1, 10, 2}, {0.9f, 0.5f, 0.1f, 1});
    s->border({0, 0, 20, 6}, {1, 1, 1, 1}, 0.5f);
    s->push_transform({1, 0, 0, 1, 2, 0});
    s->fill_rect(caret, {1, 1, 1, 1});
    // Without this pop the text below would be shifted by two cells as well.
    s->pop_transform();
    gfx::scene::cmd::Text t;
    t.text = "hello";
    t.pos = {2, 4};
    t.colour = {0, 1, 0, 1};
    s->commands.push_back(t);
    return s;
}

// Draws the scene in one go, with no earlier frame involved, as the reference for buffers that
// were updated in parts.
std::vector<std::uint32_t> whole(const Scene& s, std::uint32_t w = W, std::uint32_t h = H) {
    return gfx::scene::render_to_pixels(s, w, h);
}

TEST(CpuPresenter, SameSceneTwiceIsNotPresented) {
    Presenter p;
    auto s = scene_with({5, 1, 0.25f, 1});
    EXPECT_TRUE(p.render(s));
    EXPECT_FALSE(p.render(s));
    EXPECT_EQ(p.surface->presents.size(), 1u);
    EXPECT_EQ(p.r->frame_counter(), 1u);
    // An equal copy is nothing new either.
    EXPECT_FALSE(p.render(std::make_shared<Scene>(*s)));
}

TEST(CpuPresenter, WholeFrameAfterCreateInvalidateReleaseAndResize) {
    Presenter p;
    auto s = scene_with({5, 1, 0.25f, 1});
    // The present list expected for a full frame: a single rectangle from the origin to the
    // window's size.
    auto all = [&](std::uint32_t w, std::uint32_t h) { return std::vector<PixelRect>{{0, 0, w, h}}; };
    EXPECT_TRUE(p.render(s));
    EXPECT_EQ(p.surface->presents.back(), all(W, H));
    EXPECT_EQ(p.surface->pixels, whole(*s));
    // The scene is the same object as before, so without the invalidation this render would return
    // false.
    p.r->invalidate(W, H);
    EXPECT_TRUE(p.render(s));
    EXPECT_EQ(p.surface->presents.back(), all(W, H));
    // Releasing also drops what the next frame would be compared with, so the unchanged scene is
    // presented in full again.
    p.r->release();
    EXPECT_TRUE(p.render(s));
    EXPECT_EQ(p.surface->presents.back(), all(W, H));
    // A new width alone forces a full frame; 16 more pixels are two more columns at q = 4.
    EXPECT_TRUE(p.render(s, W + 16, H));
    EXPECT_EQ(p.surface->presents.back(), all(W + 16, H));
    EXPECT_EQ(p.surface->pixels, whole(*s, W + 16, H));
}

TEST(CpuPresenter, CaretChangeRedrawsOnlyItsRectangleAndEqualsAWholeRedraw) {
    Presenter p;
    auto a = scene_with({5, 1, 0.25f, 1});
    auto b = scene_with({6, 1, 0.25f, 1});
    p.render(a);
    // Widened, the damage is cells 6..9.25 by 0..3. At 8 x 16 pixels per cell that is 48..74
    // across, taken out to 80, and 0..48 down. The right and bottom edges of a PixelRect are
    // exclusive.
    EXPECT_TRUE(p.render(b));
    // The caret inside the translation: cells 7..8.25 widened by one cell, out to whole cells.
    EXPECT_EQ(p.surface->presents.back(), (std::vector<PixelRect>{{48, 0, 80, 48}}));
    EXPECT_EQ(p.surface->pixels, whole(*b));
}

TEST(CpuPresenter, MovedShadowMatchesAWholeRedraw) {
    // Blur spreads a shadow beyond its own rectangle, so damage that is too small would leave
    // traces of the old shadow at x = 10. Several blur sizes and an odd scale vary how far that
    // spread reaches in pixels.
    for (float blur : {0.5f, 2.0f, 4.0f}) {
        for (std::uint32_t q : {4u, 7u}) {
            auto make = [&](float x) {
                auto s = std::make_shared<Scene>();
                s->clear_colour = {0.9f, 0.9f, 0.9f, 1};
                s->fill_rect({0, 0, 2, 2}, {0, 0, 1, 1});
                s->shadow({x, 8, 4, 2}, {0, 0, 0, 0.8f}, 0.5f, blur, 1, 1);
                return s;
            };
            // The window is 40 x 20 cells at either scale: 320 x 320 pixels for q = 4 and 560 x
            // 560 for q = 7.
            const std::uint32_t w = 40 * 2 * q, h = 20 * 4 * q;
            Presenter p;
            p.render(make(10), w, h, q);
            ASSERT_TRUE(p.render(make(12), w, h, q));
            // The reference starts out filled with the packed clear colour, and the scene is drawn
            // over it.
            std::vector<std::uint32_t> ref(static_cast<std::size_t>(w) * h,
                                           gfx::color_to_rgb24(make(12)->clear_colour));
            gfx::scene::render_into_scaled(*make(12), ref, w, h, q);
            EXPECT_EQ(p.surface->pixels, ref) << "blur " << blur << " q " << q;
        }
    }
}

// Makes a bitmap whose red and green bytes change along the rows, so a shifted or swapped copy
// would show. Without opaque the alpha is 200, which requires blending.
gfx::bitmap::Bitmap photo(std::uint32_t w, std::uint32_t h, bool opaque) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = static_cast<std::uint8_t>(i * 7);
        px[i + 1] = static_cast<std::uint8_t>(i / 3);
        px[i + 2] = 0x40;
        px[i + 3] = opaque ? 255 : 200;
    }
    return *gfx::bitmap::Bitmap::from_rgba(w, h, std::move(px), opaque);
}

TEST(CpuPresenter, FullWindowOpaqueImageIsCopiedDirectly) {
    auto img = [](gfx::bitmap::Bitmap b) {
        auto s = std::make_shared<Scene>();
        // The image spans 20 x 6 cells, which is exactly the 160 x 96 window at q = 4.
        s->image({0, 0, W / 8.0f, H / 16.0f}, std::move(b));
        return s;
    };
    auto exact = img(photo(W, H, true));
    EXPECT_TRUE(gfx::window::cpu::direct_present_eligible(*exact, W, H, 4));
    Presenter p;
    p.render(exact);
    const auto* src = exact->commands[0].get<gfx::scene::cmd::Image>()->bitmap.rgba();
    // Pixel 5 starts at byte 5 * 4 = 20. The surface packs red, green and blue as 0xRRGGBB, so
    // bytes 140, 6 and 0x40 become 0x8C0640.
    EXPECT_EQ(p.surface->pixels[5], (std::uint32_t{src[20]} << 16) | (std::uint32_t{src[21]} << 8) | src[22]);

    // NV12 has one luma byte per pixel and a half-size plane of interleaved chroma pairs, hence W
    // * H and W * H / 2 bytes.
    std::vector<std::uint8_t> nv_y(W * H, 100), nv_uv(W * H / 2, 128);
    // Each scene breaks one condition for the direct copy: a bitmap one pixel too narrow, one with
    // alpha, and one that is not RGBA. They must still come out the same as a whole redraw.
    const SharedScene others[] = {img(photo(W - 1, H, true)), img(photo(W, H, false)),
                                  img(*gfx::bitmap::Bitmap::from_nv12(W, H, nv_y, nv_uv))};
    for (const auto& s : others) {
        EXPECT_FALSE(gfx::window::cpu::direct_present_eligible(*s, W, H, 4));
        Presenter o;
        o.render(s);
        EXPECT_EQ(o.surface->pixels, whole(*s));
    }
    // Also not at a zoom where the image rectangle no longer covers the window.
    EXPECT_FALSE(gfx::window::cpu::direct_present_eligible(*exact, W, H, 5));
}

TEST(CpuPresenter, DamageOutsideTheWindowPresentsTheWholeBuffer) {
    Presenter p;
    auto a = scene_with({5, 1, 0.25f, 1});
    p.render(a);
    auto b = std::make_shared<Scene>(*a);
    // Even widened by one cell, this rectangle ends at -27 and stays outside the window.
    b->fill_rect({-30, -30, 2, 2}, {1, 0, 0, 1});
    // Outside the viewport the tracker answers nothing.
    EXPECT_FALSE(p.render(b));
    // A region that rounds to no pixels: presented whole.
    gfx::window::cpu::surface::Frame f;
    // The frame holds a plain pointer, so a must outlive f.
    f.scene = a.get();
    f.width = W;
    f.height = H;
    f.pixel_scale = 4;
    f.full = {0, 0, 20, 6};
    // Column 25 lies at pixel 200, past the width of 160, so clamping leaves no pixels.
    f.damage = {25, 1, 2, 2};
    f.frame = 9;
    FakeSurface s;
    ASSERT_TRUE(s.set_size(W, H));
    ASSERT_TRUE(s.present());  // age 1
    ASSERT_TRUE(gfx::window::cpu::surface::present(s, f, {}));
    EXPECT_TRUE(s.whole.back());
}

TEST(CpuPresenter, HistoryKeepsTheLastEight) {
    Presenter p;
    // Each caret position makes a different scene, so all ten renders are presented and numbered 1
    // to 10. Keeping eight leaves frames 3 to 10, oldest first.
    for (int i = 0; i < 10; ++i) p.render(scene_with({static_cast<float>(i), 1, 0.25f, 1}));
    ASSERT_EQ(p.r->history().size(), 8u);
    EXPECT_EQ(p.r->history().front().frame, 3u);
    EXPECT_EQ(p.r->history().back().frame, 10u);
}

TEST(CpuPresenter, ClearColourWord) {
    Presenter p;
    auto s = std::make_shared<Scene>();
    // Channels are clamped to 0..1 and then truncated: 1.5 gives 0xFF, 0.999 * 255 = 254.7 gives
    // 0xFE and -1 gives 0.
    s->clear_colour = {1.5f, 0.999f, -1, 1};
    p.render(s);
    EXPECT_EQ(p.surface->pixels[0], 0xFFFE00u);
}

TEST(CpuPresenter, FailuresKeepTheState) {
    Presenter p;
    auto a = scene_with({5, 1, 0.25f, 1});
    auto b = scene_with({6, 1, 0.25f, 1});
    p.render(a);
    p.surface->fail_resize = "too big";
    // The changed width makes the renderer resize the surface, which is the step set to fail.
    auto r = p.r->render(b, W + 8, H, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "resize: too big");
    p.surface->fail_resize.reset();
    p.surface->fail_present = "lost";
    r = p.r->render(b, W, H, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "present: lost");
    // Only the first frame counts as shown; neither failure may add an entry.
    EXPECT_EQ(p.r->history().size(), 1u);
    p.surface->fail_present.reset();
    // Still compared against the first scene: the caret's damage only.
    EXPECT_TRUE(p.render(b));
    EXPECT_EQ(p.surface->presents.back(), (std::vector<PixelRect>{{48, 0, 80, 48}}));
    EXPECT_EQ(p.surface->pixels, whole(*b));
}

TEST(CpuPresenter, FactoryPrintsItsLineAndReportsSurfaceFailures) {
    auto w = std::make_shared<gfx::testing::FakeWindow>(nullptr);
    testing::internal::CaptureStderr();
    auto r = gfx::window::cpu::create(w);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gfx: renderer: cpu (software raster)\n");
    EXPECT_TRUE(r.has_value());
    // The same window now refuses to make a surface, so create must return the error and print
    // nothing.
    w->fail_surface = "no device context";
    testing::internal::CaptureStderr();
    auto f = gfx::window::cpu::create(w);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "pixel surface: no device context");
}

}  // namespace

namespace {

// Random single changes to a scene of rectangles, borders and cell text, some
// inside transforms and a clip: after each frame the buffer equals a whole
// redraw of that frame, so nothing outside the damaged rectangle was needed.
TEST(CpuPresenter, RandomChangesMatchWholeRedraws) {
    std::uint32_t seed = 12345;
    auto rnd = [&](std::uint32_t n) {
        // The fixed seed makes a failure repeatable. The low bits of such a generator repeat after
        // short cycles, so the eight lowest are dropped.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    // Gives quarter steps from 0 up to n - 0.25, so edges often fall inside a cell. Sizes add a
    // constant to this so that they are never zero.
    auto f = [&](std::uint32_t n) { return static_cast<float>(rnd(n * 4)) / 4.0f; };
    for (std::uint32_t q : {4u, 5u, 7u}) {
        const std::uint32_t w = 40 * 2 * q, h = 12 * 4 * q;
        auto s = std::make_shared<Scene>();
        s->clear_colour = {0.05f, 0.1f, 0.15f, 1};
        for (int i = 0; i < 12; ++i) {
            s->push_transform({1, 0, 0, 1, f(3), f(2)});
            s->fill_rect({f(30), f(10), f(8) + 0.25f, f(2) + 0.25f}, {f(1), 0.5f, 0.25f, 1});
            s->border({f(30), f(10), f(8) + 1, f(3) + 1}, {1, 1, 1, 0.75f}, 0);
            gfx::scene::cmd::Text t;
            t.text = "line " + std::to_string(i);
            t.pos = {f(30), f(10)};
            t.colour = {0.9f, 0.9f, 0.2f, 1};
            s->commands.push_back(t);
            s->pop_transform();
        }
        Presenter p;
        p.render(s, w, h, q);
        for (int step = 0; step < 80; ++step) {
            // The edit goes into a copy because s was handed to the renderer as the previous frame
            // and is also needed for the failure report.
            auto next = std::make_shared<Scene>(*s);
            // The pick may be a transform push or pop, which no branch below edits. The frame then
            // equals the last one and the buffer must simply stay right, so the result of render
            // is not checked.
            auto& c = next->commands[rnd(static_cast<std::uint32_t>(next->commands.size()))];
            if (auto* r = std::get_if<gfx::scene::cmd::Rect>(&c.payload)) {
                r->rect.x = f(34);
                r->colour.g = f(1);
            } else if (auto* b = std::get_if<gfx::scene::cmd::Border>(&c.payload)) {
                b->rect.y = f(10);
                b->rect.w = f(6) + 0.5f;
            } else if (auto* t = std::get_if<gfx::scene::cmd::Text>(&c.payload)) {
                t->text = "changed " + std::to_string(step);
                t->pos.x = f(30);
            }
            p.render(next, w, h, q);
            std::vector<std::uint32_t> ref(static_cast<std::size_t>(w) * h, gfx::color_to_rgb24(next->clear_colour));
            gfx::scene::render_into_scaled(*next, ref, w, h, q);
            if (p.surface->pixels != ref) {
                // Gathers the box around the differing pixels, with inclusive ends, to set beside
                // the last presented rectangle, whose ends are exclusive.
                int n = 0, x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
                for (std::uint32_t y = 0; y < h; ++y)
                    for (std::uint32_t x = 0; x < w; ++x)
                        if (p.surface->pixels[y * w + x] != ref[y * w + x]) {
                            ++n;
                            x0 = std::min<int>(x0, x), y0 = std::min<int>(y0, y), x1 = std::max<int>(x1, x), y1 = std::max<int>(y1, y);
                        }
                const auto& pr = p.surface->presents.back()[0];
                std::string what;
                for (std::size_t i = 0; i < next->commands.size(); ++i)
                    if (!(next->commands[i] == s->commands[i])) what += " cmd " + std::to_string(i) + " kind " + std::to_string(int(next->commands[i].kind()));
                FAIL() << "q " << q << " step " << step << ": " << n << " px differ in (" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << "); presented " << pr.x0 << "," << pr.y0 << "-" << pr.x1 << "," << pr.y1 << what;
            }
            // Advances only after the check, so that the report above can compare next with the
            // frame before it.
            s = next;
        }
    }
}

}  // namespace
