// The GPU presenter's CPU side: quad tessellation, the glyph atlas plan, the
// placement of rotated swap chains, redraw regions and list trimming.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "gfx/image/draw.hpp"
#include "window/gpu/glyphs.hpp"
#include "window/gpu/renderer/gpu.hpp"
#include "window/gpu/tessellate/quads.hpp"

namespace font_test {
std::uint16_t dm_sans();
}

namespace {

namespace gpu = gfx::window::gpu;
namespace tess = gfx::window::gpu::tessellate;
using gfx::scene::Bounds;
using gfx::scene::PathEl;
using gfx::scene::Rgba;
using gfx::scene::Scene;

// The debug line is read once per process: on (even empty) before the first tessellation.
const bool g_debug_env = (::setenv("GFX_DEBUG_TESS", "", 1), true);

struct Tess {
    gpu::GlyphAtlas glyphs = gpu::build_glyph_atlas(gfx::font::printable_ascii(), {}, 4).record;
    gfx::window::gpu::images::AtlasMap map;
    gfx::window::gpu::renderer::texture::VideoBinding video;
    tess::FrameGeometry g;
    tess::TessStats run(const Scene& s, std::uint32_t q = 4, float w = 320, float h = 240) {
        return tess::tessellate_scene(s, w, h, q, glyphs, {&map, 1024, 1024}, video, g);
    }
};

// A frame that redraws only part of the window leaves out what cannot reach that part, and only
// that: each kept primitive adds what it adds in a whole frame, whatever reaches in by its blur,
// its fringe or its glyphs included, under a clip path too.
TEST(Tessellate, PartialFramesLeaveOutWhatCannotReachTheRedraw) {
    const Bounds redraw{80, 48, 80, 64};  // pixels: cells 10..20 x 3..7 at q = 4
    struct Case {
        const char* name;
        bool kept;
        void (*add)(Scene&);
    };
    const Case cases[] = {
        {"rect inside", true, [](Scene& s) { s.fill_rect({12, 4, 2, 1}, {1, 0, 0, 1}); }},
        {"rect beside", false, [](Scene& s) { s.fill_rect({2, 4, 8, 1}, {1, 0, 0, 1}); }},  // ends at x = 80
        {"rect below", false, [](Scene& s) { s.fill_rect({12, 7, 2, 1}, {1, 0, 0, 1}); }},
        {"rounded rect across", true, [](Scene& s) { s.rounded_rect({5, 2, 10, 2}, {0, 1, 0, 1}, 0.5f); }},
        {"border fringe reaching in", true, [](Scene& s) { s.border({2, 4, 7.95f, 1}, {0, 0, 1, 1}, 0.25f); }},
        {"square border beside", false, [](Scene& s) { s.border({2, 4, 8, 1}, {0, 0, 1, 1}, 0); }},
        {"shadow blur reaching in", true,
         [](Scene& s) { s.shadow({2, 4, 7.5f, 1}, {0, 0, 0, 0.5f}, 0, 1, 0, 0); }},
        {"shadow far", false, [](Scene& s) { s.shadow({30, 12, 2, 1}, {0, 0, 0, 0.5f}, 0, 0.1f, 0, 0); }},
        {"polygon beside", false,
         [](Scene& s) {
             s.fill_path({PathEl::move_to({30, 4}), PathEl::line_to({32, 4}), PathEl::line_to({31, 6}), PathEl::close()},
                         {1, 1, 0, 1});
         }},
        {"polygon across", true,
         [](Scene& s) {
             s.fill_path({PathEl::move_to({8, 4}), PathEl::line_to({32, 4}), PathEl::line_to({31, 6}), PathEl::close()},
                         {1, 1, 0, 1});
         }},
        {"text far", true,
         [](Scene& s) {
             gfx::scene::cmd::Text t;
             t.text = "far";
             t.pos = {30, 12};
             t.colour = {1, 1, 1, 1};
             s.commands.push_back(t);
         }},
    };
    for (bool clip_path : {false, true})
        for (const Case& c : cases) {
            Scene s;
            if (clip_path)
                s.push_clip_path({PathEl::move_to({0, 0}), PathEl::line_to({40, 0}), PathEl::line_to({40, 15}),
                                  PathEl::line_to({0, 15}), PathEl::close()});
            c.add(s);
            Tess whole, part;
            whole.run(s);
            tess::tessellate_scene(s, 320, 240, 4, part.glyphs, {&part.map, 1024, 1024}, part.video, part.g, redraw);
            if (!c.kept) {
                EXPECT_TRUE(part.g.vertices.empty()) << c.name << " clip path " << clip_path;
                continue;
            }
            ASSERT_FALSE(whole.g.vertices.empty()) << c.name;
            ASSERT_EQ(part.g.vertices.size(), whole.g.vertices.size()) << c.name << " clip path " << clip_path;
            EXPECT_EQ(0, std::memcmp(part.g.vertices.data(), whole.g.vertices.data(),
                                     whole.g.vertices.size() * sizeof(tess::QuadVertex)))
                << c.name;
            EXPECT_EQ(part.g.indices, whole.g.indices) << c.name;
        }
}

TEST(Tessellate, RectanglesAndBorders) {
    ASSERT_TRUE(g_debug_env);
    Tess t;
    Scene s;
    s.push_clip({1, 1, 4, 2});
    s.fill_rect({0, 0, 10, 10}, {1, 0, 0, 1});  // clipped to the clip rectangle
    s.fill_rect({20, 20, 2, 2}, {1, 0, 0, 1});  // wholly outside: nothing
    s.pop_clip();
    t.run(s);
    ASSERT_EQ(t.g.vertices.size(), 4u);
    EXPECT_EQ(t.g.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_EQ(t.g.vertices[0].pos[0], 8.0f);
    EXPECT_EQ(t.g.vertices[0].pos[1], 16.0f);
    EXPECT_EQ(t.g.vertices[2].pos[0], 40.0f);
    EXPECT_EQ(t.g.vertices[2].pos[1], 48.0f);

    // Square borders: four one-pixel hairlines at any zoom.
    for (std::uint32_t q : {4u, 8u, 13u}) {
        Scene b;
        b.border({1, 1, 3, 2}, {1, 1, 1, 1}, 0);
        t.run(b, q);
        ASSERT_EQ(t.g.vertices.size(), 16u) << q;
        const auto& v = t.g.vertices;
        EXPECT_EQ(v[2].pos[1] - v[0].pos[1], 1.0f);   // top
        EXPECT_EQ(v[6].pos[1] - v[4].pos[1], 1.0f);   // bottom
        EXPECT_EQ(v[9].pos[0] - v[8].pos[0], 1.0f);   // left
        EXPECT_EQ(v[13].pos[0] - v[12].pos[0], 1.0f); // right
    }

    // A rounded border is 1.4 x scale wide (d either side of the outline); its quads carry the
    // radius, d and the rectangle for the signed-distance shader and reach d + 0.5 outside the
    // outline (where coverage ends). A large one is a ring of four quads, without the inside
    // that no coverage reaches; a small one a single quad.
    for (std::uint32_t q : {2u, 4u, 8u}) {
        Scene b;
        b.border({2, 2, 10, 4}, {1, 1, 1, 1}, 0.25f);
        t.run(b, q);
        const float qf = static_cast<float>(q);
        const float d = 0.7f * qf / 4.0f, x = 2 * 2 * qf, y = 2 * 4 * qf, w = 10 * 2 * qf, h = 4 * 4 * qf;
        ASSERT_EQ(t.g.vertices.size(), 16u) << q;
        float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f, area = 0;
        for (std::size_t k = 0; k < 16; k += 4) {
            const auto& a = t.g.vertices[k];
            const auto& c = t.g.vertices[k + 2];
            area += (c.pos[0] - a.pos[0]) * (c.pos[1] - a.pos[1]);
        }
        for (const auto& v : t.g.vertices) {
            EXPECT_EQ(v.tex, tess::kTexRounded);
            EXPECT_FLOAT_EQ(v.uv[0], 0.25f * 4 * qf) << q;  // radius in pixels
            EXPECT_FLOAT_EQ(v.uv[1], d) << q;
            EXPECT_FLOAT_EQ(v.extra[0], x + w / 2);
            EXPECT_FLOAT_EQ(v.extra[1], y + h / 2);
            EXPECT_FLOAT_EQ(v.extra[2], w / 2);
            EXPECT_FLOAT_EQ(v.extra[3], h / 2);
            EXPECT_EQ(v.color[3], 1.0f);
            min_x = std::min(min_x, v.pos[0]);
            min_y = std::min(min_y, v.pos[1]);
            max_x = std::max(max_x, v.pos[0]);
            max_y = std::max(max_y, v.pos[1]);
        }
        EXPECT_NEAR(min_x, x - d - 0.5f, 1e-4f) << q;
        EXPECT_NEAR(min_y, y - d - 0.5f, 1e-4f) << q;
        EXPECT_NEAR(max_x, x + w + d + 0.5f, 1e-4f) << q;
        EXPECT_NEAR(max_y, y + h + d + 0.5f, 1e-4f) << q;
        const float inside = (w - 2 * (q * 1.0f + d + 0.5f)) * (h - 2 * (q * 1.0f + d + 0.5f));
        EXPECT_NEAR(area, (w + 2 * d + 1) * (h + 2 * d + 1) - inside, 1e-2f) << q;
    }
    Scene small;
    small.border({2, 2, 1, 1}, {1, 1, 1, 1}, 0.5f);
    t.run(small, 4);
    EXPECT_EQ(t.g.vertices.size(), 4u);
}

TEST(Tessellate, RoundedCorners) {
    // The radius is at most half the height; radius 1 has two segments: 3 points a corner.
    const auto pts = tess::rounded_points({0, 0, 40, 10}, 100, 4);
    ASSERT_EQ(pts.size(), 20u);
    EXPECT_NEAR(pts[0].x, 35.0f, 1e-4f);  // top right arc starts at (x + w - r, y), r = 5
    EXPECT_NEAR(pts[0].y, 0.0f, 1e-4f);
    EXPECT_NEAR(pts[4].x, 40.0f, 1e-4f);
    EXPECT_NEAR(pts[4].y, 5.0f, 1e-4f);
    EXPECT_EQ(tess::corner_segments(1.0f), 2u);
    EXPECT_EQ(tess::rounded_points({0, 0, 10, 10}, 1, tess::corner_segments(1.0f)).size(), 12u);
    EXPECT_EQ(tess::corner_segments(std::numeric_limits<float>::quiet_NaN()), 2u);
    EXPECT_LE(tess::corner_segments(1e9f), 24u);

    Tess t;
    Scene s;
    s.rounded_rect({1, 1, 10, 1}, {0, 0, 1, 1}, 5);  // radius 80 px on a 16 px high rect: 8
    t.run(s);
    // One quad on the rectangle itself (coverage ends at its edge, as in software), the radius
    // it carries clamped to half the height.
    ASSERT_EQ(t.g.vertices.size(), 4u);
    EXPECT_EQ(t.g.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_FLOAT_EQ(t.g.vertices[0].pos[0], 8.0f);
    EXPECT_FLOAT_EQ(t.g.vertices[0].pos[1], 16.0f);
    EXPECT_FLOAT_EQ(t.g.vertices[2].pos[0], 88.0f);
    EXPECT_FLOAT_EQ(t.g.vertices[2].pos[1], 32.0f);
    for (const auto& v : t.g.vertices) {
        EXPECT_EQ(v.tex, tess::kTexRounded);
        EXPECT_FLOAT_EQ(v.uv[0], 8.0f);
        EXPECT_LT(v.uv[1], 0.0f);  // a fill
    }
    // A NaN radius draws square corners, not NaN coverage.
    Scene nan_radius;
    nan_radius.rounded_rect({1, 1, 10, 1}, {0, 0, 1, 1}, std::numeric_limits<float>::quiet_NaN());
    t.run(nan_radius);
    for (const auto& v : t.g.vertices) EXPECT_EQ(v.uv[0], 0.0f);
}

TEST(Tessellate, PolygonsBatchesShadowsAndImages) {
    Tess t;
    // A 1 x 1 pixel triangle: one run, its alpha below the colour's.
    Scene s;
    s.fill_path({PathEl::move_to({10.0f / 8, 10.0f / 16}), PathEl::line_to({11.0f / 8, 10.0f / 16}),
                 PathEl::line_to({10.0f / 8, 11.0f / 16}), PathEl::close()},
                {1, 1, 1, 0.8f});
    t.run(s);
    ASSERT_EQ(t.g.vertices.size(), 4u);
    EXPECT_GT(t.g.vertices[0].color[3], 0.0f);
    EXPECT_LT(t.g.vertices[0].color[3], 0.8f);

    // Batches: shared while the clip stays, closed when it changes.
    Scene b;
    b.fill_rect({0, 0, 1, 1}, {1, 1, 1, 1});
    b.fill_rect({2, 0, 1, 1}, {1, 1, 1, 1});
    b.push_clip({0, 0, 5, 5});
    b.fill_rect({1, 1, 1, 1}, {1, 1, 1, 1});
    b.pop_clip();
    t.run(b);
    ASSERT_EQ(t.g.batches.size(), 2u);
    EXPECT_EQ(t.g.batches[0].first_index, 0u);
    EXPECT_EQ(t.g.batches[0].index_count, 12u);
    EXPECT_EQ(t.g.batches[1].first_index, 12u);
    EXPECT_EQ(t.g.batches[1].index_count, 6u);
    EXPECT_EQ(t.g.batches[1].clip, (Bounds{0, 0, 40, 80}));

    // A shadow without blur still has sigma 0.6; the quad carries the ungrown rectangle.
    Scene sh;
    sh.shadow({2, 2, 4, 2}, {0, 0, 0, 0.5f}, 0, 0, 0, 0);
    t.run(sh);
    ASSERT_EQ(t.g.vertices.size(), 4u);
    EXPECT_FLOAT_EQ(t.g.vertices[0].uv[1], 0.6f);
    EXPECT_EQ(t.g.vertices[0].tex, tess::kTexShadow);
    EXPECT_FLOAT_EQ(t.g.vertices[0].extra[0], 32.0f);
    EXPECT_FLOAT_EQ(t.g.vertices[0].extra[2], 16.0f);
    EXPECT_FLOAT_EQ(t.g.vertices[0].pos[0], 16.0f - 1.8f);

    // An image missing from the atlas: no vertices, one image primitive in the debug line.
    std::vector<std::uint8_t> px(16, 255);
    Scene im;
    im.image({1, 1, 2, 2}, *gfx::bitmap::Bitmap::from_rgba(2, 2, px, true));
    ::testing::internal::CaptureStderr();
    const auto st = t.run(im);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.g.vertices.size(), 0u);
    EXPECT_EQ(st.prims[4], 1u);
    EXPECT_EQ(err, "tess: rect=0(0v) border=0(0v) text=0(0v) poly=0(0v) image=1(0v) -> 0 verts\n");
}

// One white "H" in a proportional font at a scale.
Scene one_h(std::uint16_t font, float scale) {
    Scene s;
    gfx::scene::cmd::Text tx;
    tx.text = "H";
    tx.pos = {1, 1};
    tx.font = font;
    tx.scale = scale;
    tx.colour = {1, 1, 1, 1};
    s.commands.push_back(tx);
    return s;
}

TEST(Tessellate, Text) {
    const std::uint16_t font = font_test::dm_sans();
    ASSERT_NE(font, 0);
    Tess t;
    t.glyphs = gpu::build_glyph_atlas(gfx::font::printable_ascii(),
                                      {{U'H', 0, 0, font, 8}, {U'H', 0, 0, font, 16}}, 4)
                   .record;
    const auto& g8 = t.glyphs.prop.at({U'H', 0, 0, font, 8, 0});
    const auto& g16 = t.glyphs.prop.at({U'H', 0, 0, font, 16, 0});
    for (auto [scale, glyph, factor] : {std::tuple{0.5f, &g8, 0.5f}, std::tuple{2.0f, &g16, 1.0f}}) {
        const Scene s = one_h(font, scale);
        t.run(s);
        ASSERT_EQ(t.g.vertices.size(), 4u) << scale;
        EXPECT_FLOAT_EQ(t.g.vertices[1].pos[0] - t.g.vertices[0].pos[0], static_cast<float>(glyph->width) * factor);
        EXPECT_FLOAT_EQ(t.g.vertices[2].pos[1] - t.g.vertices[0].pos[1], static_cast<float>(glyph->height) * factor);
    }
    // A monospace space advances and adds nothing.
    Scene m;
    gfx::scene::cmd::Text tx;
    tx.text = "a b";
    tx.colour = {1, 1, 1, 1};
    m.commands.push_back(tx);
    t.run(m);
    ASSERT_EQ(t.g.vertices.size(), 8u);
    EXPECT_EQ(t.g.vertices[4].pos[0], 16.0f);
}

// The tessellator's runs are the software filler's: white polygons on black, pixel for pixel.
TEST(Tessellate, PolygonRunsEqualTheSoftwareFiller) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-4, 68);
    std::uniform_int_distribution<int> n(3, 9);
    Tess t;
    for (int k = 0; k < 200; ++k) {
        gfx::scene::resolve::Polylines polys(1);
        const int count = n(rng);
        for (int i = 0; i < count; ++i) polys[0].push_back({u(rng), u(rng)});
        polys[0].push_back(polys[0][0]);
        const bool even_odd = k % 2 == 1;
        Scene s;
        gfx::scene::PathEls els{PathEl::move_to({polys[0][0].x / 8, polys[0][0].y / 16})};
        for (std::size_t i = 1; i < polys[0].size(); ++i) els.push_back(PathEl::line_to({polys[0][i].x / 8, polys[0][i].y / 16}));
        if (even_odd)
            s.fill_path_even_odd(els, {1, 1, 1, 1});
        else
            s.fill_path(els, {1, 1, 1, 1});
        t.run(s, 4, 64, 64);
        std::vector<int> gpu_px(64 * 64, 0);
        for (std::size_t v = 0; v < t.g.vertices.size(); v += 4) {
            const auto& a = t.g.vertices[v];
            const auto& c = t.g.vertices[v + 2];
            for (int y = static_cast<int>(a.pos[1]); y < static_cast<int>(c.pos[1]); ++y)
                for (int x = static_cast<int>(a.pos[0]); x < static_cast<int>(c.pos[0]); ++x)
                    gpu_px[y * 64 + x] = static_cast<int>(std::lround(a.color[3] * 255.0f));
        }
        std::vector<std::uint32_t> band(64 * 64, 0);
        // The same device polygon the resolver hands on (cells scaled back to pixels).
        gfx::scene::resolve::Polylines dev(1);
        for (const auto& e : els) dev[0].push_back({e.p0.x * 8, e.p0.y * 16});
        dev[0].pop_back();
        dev[0].push_back(dev[0][0]);
        gfx::image::draw::BandTarget target{band, 64, 0, 64};
        gfx::image::draw::fill_polygons(target, dev, even_odd, {0, 0, 64, 64}, {1, 1, 1, 1}, nullptr);
        int worst = 0;
        for (int i = 0; i < 64 * 64; ++i)
            worst = std::max(worst, std::abs(gpu_px[i] - static_cast<int>(band[i] & 255)));
        ASSERT_LE(worst, 1) << "polygon " << k;
    }
}

TEST(GlyphAtlas, Requests) {
    Scene s;
    gfx::scene::cmd::Text tx;
    tx.text = "a b\xC3\xA9 a";
    s.commands.push_back(tx);
    const std::uint16_t font = 3;
    const float sizes[] = {0.5f, 1.0f, 1.25f, 9.0f, std::numeric_limits<float>::quiet_NaN()};
    for (float sz : sizes) {
        tx.text = "x y";
        tx.font = font;
        tx.scale = sz;
        s.commands.push_back(tx);
    }
    const auto r = gpu::glyph_requests(s);
    EXPECT_EQ(r.chars, (std::vector<char32_t>{U'a', U'b', U'\u00E9'}));
    std::vector<std::uint16_t> keys;
    for (const auto& k : r.keys)
        if (k.character == U'x') keys.push_back(k.scale);
    EXPECT_EQ(keys, (std::vector<std::uint16_t>{8, 10, 64}));  // 0.5, 1.0 and NaN are one key
    EXPECT_EQ(r.keys.size(), 6u);                                // x and y, spaces never
}

// Text at any scale, NaN included, finds its glyphs in an atlas built from the frame's own requests.
TEST(GlyphAtlas, RequestedKeysAreTheKeysLookedUp) {
    const std::uint16_t font = font_test::dm_sans();
    ASSERT_NE(font, 0);
    for (float scale : {0.5f, 1.0f, 1.25f, 9.0f, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(scale);
        const Scene s = one_h(font, scale);
        const auto req = gpu::glyph_requests(s);
        ASSERT_EQ(req.keys.size(), 1u);
        Tess t;
        t.glyphs = gpu::build_glyph_atlas(gfx::font::printable_ascii(), req.keys, 4).record;
        t.run(s);
        EXPECT_EQ(t.g.vertices.size(), 4u) << "the glyph's quad";
    }
}

TEST(GlyphAtlas, Plan) {
    auto ascii = gpu::build_glyph_atlas(gfx::font::printable_ascii(), {}, 4).record;
    gpu::GlyphRequests req;
    for (char32_t c = U'!'; c <= U'~'; ++c) req.chars.push_back(c);
    EXPECT_FALSE(gpu::plan_glyph_atlas(ascii, 4, req, 16384).changed);

    req.chars.push_back(U'\u00E9');
    auto p = gpu::plan_glyph_atlas(ascii, 4, req, 16384);
    ASSERT_TRUE(p.changed);
    EXPECT_EQ(p.chars.size(), 96u);
    const auto grown = gpu::build_glyph_atlas(p.chars, p.keys, 4).record;
    EXPECT_FALSE(gpu::plan_glyph_atlas(grown, 4, req, 16384).changed);
    const auto zoomed = gpu::plan_glyph_atlas(grown, 5, req, 16384);
    EXPECT_TRUE(zoomed.changed);
    EXPECT_EQ(zoomed.chars, grown.chars);

    // 100 new characters, then 1000 others: start over from ASCII and this frame's, cut to 1024.
    gpu::GlyphRequests hundred, thousand;
    for (char32_t c = 0x100; c < 0x164; ++c) hundred.chars.push_back(c);
    for (char32_t c = 0x400; c < 0x7E8; ++c) thousand.chars.push_back(c);
    auto first = gpu::plan_glyph_atlas(ascii, 4, hundred, 0);
    EXPECT_EQ(first.chars.size(), 195u);
    gpu::GlyphAtlas rec = ascii;
    rec.chars = first.chars;
    rec.slots = gfx::font::assign_mono_slots(first.chars);
    auto second = gpu::plan_glyph_atlas(rec, 4, thousand, 0);
    ASSERT_EQ(second.chars.size(), 1024u);
    EXPECT_EQ(second.chars[94], U'~');
    EXPECT_EQ(second.chars[95], char32_t{0x400});
    EXPECT_EQ(second.chars[1023], char32_t{0x400 + 1024 - 96});
}

// Too tall for one texture: start over from the frame's needs, then keep the longest prefix that fits.
TEST(GlyphAtlas, HeightLimit) {
    const auto ascii24 = gpu::build_glyph_atlas(gfx::font::printable_ascii(), {}, 24).record;
    gpu::GlyphRequests cjk;
    for (char32_t c = 0x4E00; c < 0x4E00 + 1024; ++c) cjk.chars.push_back(c);
    for (std::uint32_t limit : {4096u, 16384u}) {
        const auto p = gpu::plan_glyph_atlas(ascii24, 24, cjk, limit);
        ASSERT_TRUE(p.changed);
        EXPECT_TRUE(p.limited) << limit;
        EXPECT_LE(gpu::atlas_height(p.chars, p.keys, 24), limit);
        auto more = p.chars;
        more.push_back(cjk.chars[more.size() - 95]);
        EXPECT_GT(gpu::atlas_height(more, p.keys, 24), limit) << "not the longest prefix";
        EXPECT_EQ(p.chars[95], char32_t{0x4E00});
    }
}

TEST(GpuFrame, PlacementOfRotatedSwapchains) {
    struct Case {
        std::uint32_t transform;
        gpu::Ubo want;
    };
    const float W = 800, H = 600;
    const Case cases[] = {
        {VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, {{800, 600}, {1, 0}, {0, 1}, {0, 0}}},
        {0x2, {{600, 800}, {0, -1}, {1, 0}, {0, W}}},
        {0x4, {{800, 600}, {-1, 0}, {0, -1}, {W, H}}},
        {0x8, {{600, 800}, {0, 1}, {-1, 0}, {H, 0}}},
        {0x10, {{800, 600}, {1, 0}, {0, 1}, {0, 0}}},
        {0x2 | 0x8, {{600, 800}, {0, -1}, {1, 0}, {0, W}}},  // bits tested 0x2 first
    };
    for (const auto& c : cases) {
        const bool rot = c.transform & 0xA;
        const auto u = gpu::placement(c.transform, rot ? H : W, rot ? W : H, W, H);
        EXPECT_EQ(std::memcmp(&u, &c.want, sizeof u), 0) << c.transform;
    }
}

TEST(GpuFrame, RedrawRegions) {
    const Bounds full{0, 0, 40, 15};
    gfx::window::damage::DamageHistory h;
    for (std::uint64_t f = 1; f <= 3; ++f) h.push_back({f, {static_cast<float>(f), 1, 1, 1}});
    const Bounds frame{10, 10, 1, 1};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::uint64_t last;
        Bounds frame;
        bool identity;
        gpu::PixelRect want;
    };
    const Case cases[] = {
        {"never drawn", gpu::kNoFrame, frame, true, {0, 0, 320, 240}},
        {"up to date", 3, frame, true, {80, 160, 8, 16}},
        {"missed frame 3", 2, frame, true, {24, 16, 64, 160}},
        {"missed 2 and 3", 1, frame, true, {16, 16, 72, 160}},
        {"rotated", 3, frame, false, {0, 0, 320, 240}},
        {"NaN frame", 3, {nan, 10, 1, 1}, true, {0, 160, 1, 16}},
        {"beyond the surface", 3, {39.5f, 14.5f, 4, 4}, true, {316, 232, 4, 8}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gpu::redraw_rect(h, c.last, c.frame, full, 4, 320, 240, c.identity), c.want) << c.what;

    // A ring of 8 frames: an image last drawn before them is drawn whole.
    gfx::window::damage::DamageHistory ring;
    for (std::uint64_t f = 3; f <= 10; ++f) ring.push_back({f, {1, 1, 1, 1}});
    EXPECT_EQ(gpu::redraw_rect(ring, 1, frame, full, 4, 320, 240, true), (gpu::PixelRect{0, 0, 320, 240}));
    EXPECT_EQ(gpu::redraw_rect(ring, 2, frame, full, 4, 320, 240, true), (gpu::PixelRect{8, 16, 80, 160}));
    // A NaN in the history: the frame's own damage.
    gfx::window::damage::DamageHistory bad{{1, {nan, nan, nan, nan}}};
    EXPECT_EQ(gpu::redraw_rect(bad, 0, frame, full, 4, 320, 240, true), (gpu::PixelRect{80, 160, 8, 16}));

    // Batch scissors: cut to the render rectangle and the surface; empty ones skipped.
    EXPECT_EQ(gpu::batch_scissor({-5, 2.5f, 100, 10}, {0, 0, 50, 50}, 320, 240), (gpu::PixelRect{0, 2, 50, 11}));
    EXPECT_EQ(gpu::batch_scissor({60, 0, 10, 10}, {0, 0, 50, 50}, 320, 240), std::nullopt);
    EXPECT_EQ(gpu::batch_scissor({nan, 0, 10, 10}, {0, 0, 50, 50}, 320, 240), std::nullopt);
}

TEST(GpuFrame, GeometryListsTrimEveryTenSeconds) {
    tess::FrameGeometry g;
    const auto t0 = std::chrono::steady_clock::now();
    g.vertices.resize(100'000);
    gpu::trim_geometry(g, t0);  // first trim: nothing to shrink, marks set
    EXPECT_GE(g.vertices.capacity(), 100'000u);
    g.vertices.resize(10);
    gpu::trim_geometry(g, t0 + std::chrono::seconds(5));
    EXPECT_GE(g.vertices.capacity(), 100'000u);
    gpu::trim_geometry(g, t0 + std::chrono::seconds(10));  // the mark still holds the big frame
    EXPECT_GE(g.vertices.capacity(), 100'000u);
    gpu::trim_geometry(g, t0 + std::chrono::seconds(20));
    EXPECT_EQ(g.vertices.capacity(), 16u);
    EXPECT_EQ(g.vertices.size(), 10u);
}

}  // namespace
