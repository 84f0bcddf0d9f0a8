// gfx_bench: run by hand. Each workload runs ours and a reference in the same
// run and prints both times (the fastest of the runs), their ratio (ours / reference) and the
// mean absolute difference of the two images (0..255 per channel).
//   1. A 1920x1080 UI scene of about 2,000 commands against a cairo image surface,
//      ours as one band and banded.
//   2. Polygon fill against cairo_fill.
//   3. Dashed, mitred strokes against cairo_stroke.
//   4. Bilinear image scaling against pixman_image_composite32 (BILINEAR).
//   5. NV12 to RGBA at 1080p against libyuv (BT.709).
// Cairo has no Gaussian blur: its shadows are three widening translucent
// rounded rectangles, so the UI scene's difference includes that.

#include <cairo/cairo.h>
#include <libyuv.h>
#include <pixman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "gfx/bitmap/bitmap.hpp"
#include "gfx/image/bands.hpp"
#include "gfx/image/draw.hpp"
#include "gfx/raster/raster.hpp"
#include "gfx/scene/scene.hpp"
#include "ui_scene.hpp"

using Clock = std::chrono::steady_clock;
using namespace gfx::scene;

namespace {

using bench_scene::kCellH;
using bench_scene::kCellW;
using bench_scene::kH;
using bench_scene::kW;
using bench_scene::photo;
using bench_scene::ui_scene;

using bench::pair_ms;

// Mean absolute difference over R, G and B of two 0x??RRGGBB frames.
double mad(const std::vector<std::uint32_t>& a, const std::uint32_t* b, std::size_t n) {
    // Only the three low bytes are compared, so a frame cleared to 0x00F5F5F7 and one with 0xFF in
    // the top byte still match. The total is divided by n * 3, so n must be above zero and no
    // larger than either frame.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int s : {0, 8, 16}) sum += static_cast<std::uint64_t>(std::abs(static_cast<int>((a[i] >> s) & 255) - static_cast<int>((b[i] >> s) & 255)));
    return static_cast<double>(sum) / static_cast<double>(n * 3);
}

// ours and ref are times in milliseconds. The caller works out diff from the images left after its
// timed runs, so measuring the difference costs neither side any time.
void report(const char* name, double ours, double ref, const char* ref_name, double diff) {
    std::printf("%-34s ours %8.2f ms   %-8s %8.2f ms   ratio %5.2f   MAD %.2f\n", name, ours, ref_name, ref, ours / ref,
                diff);
}

// ---- the UI scene ----

// Draws a scene with cairo in pixel space (cells scaled by 8 x 16).
struct CairoScene {
    // Owning cache keyed by bitmap id. The destructor releases each surface, so the pointers
    // handed out by surface_of are borrowed and end with this object.
    std::map<std::uint64_t, cairo_surface_t*> surfaces;
    ~CairoScene() {
        for (auto& [id, surf] : surfaces) cairo_surface_destroy(surf);
    }
    // Converts the bitmap on first sight and returns the stored surface afterwards. The lookup
    // uses the id alone, so a bitmap must keep its id only as long as its pixels stay the same.
    cairo_surface_t* surface_of(const gfx::bitmap::Bitmap& bm) {
        auto it = surfaces.find(bm.id);
        if (it != surfaces.end()) return it->second;
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(bm.w), static_cast<int>(bm.h));
        auto* data = cairo_image_surface_get_data(s);
        // Cairo's stride is in bytes and is chosen by cairo, so destination rows are addressed
        // through it, while the source rows are packed at w * 4 bytes.
        const int stride = cairo_image_surface_get_stride(s);
        for (std::uint32_t y = 0; y < bm.h; ++y)
            for (std::uint32_t x = 0; x < bm.w; ++x) {
                // RGB24 is a native 32-bit word, so the bytes are packed by shifts: 0x12, 0x34,
                // 0x56 become 0x123456. Source alpha is dropped, which makes every image opaque on
                // the cairo side.
                const std::uint8_t* p = bm.rgba() + (y * bm.w + x) * 4;
                *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) =
                    static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
            }
        // Cairo has to be told that the pixels were written behind its back, or it may go on using
        // what it had cached for the surface.
        cairo_surface_mark_dirty(s);
        surfaces[bm.id] = s;
        return s;
    }
    static void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
        // The radius is held to half the shorter side so that opposite arcs cannot cross: a 100 x
        // 20 box asked for radius 30 gets 10. Width and height must not be negative, because clamp
        // needs its upper bound to be at least its lower one.
        r = std::clamp(r, 0.0, std::min(w, h) / 2);
        // Starting a new sub-path drops the current point; otherwise cairo would draw a line from
        // it to the first arc. The straight sides need no calls, since each cairo_arc joins itself
        // to the end of the one before.
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    }
    static void colour(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }
    // Replays the commands in order, so later ones paint over earlier ones. A command that matches
    // none of the branches draws nothing. Fill, stroke and clip each consume the current path, so
    // every branch starts with an empty one. Clips must be balanced by the end, or the next frame
    // drawn on this context would still be clipped.
    void draw(cairo_t* cr, const Scene& s) {
        for (const auto& cmd : s.commands) {
            if (auto r = cmd.get<cmd::Rect>()) {
                const double x = r->rect.x * kCellW, y = r->rect.y * kCellH, w = r->rect.w * kCellW, h = r->rect.h * kCellH;
                // Positions scale by the cell size on each axis, but a radius always scales by the
                // cell height, so corners stay circular: 0.5 gives 8 pixels with 16 pixel cells.
                if (r->radius > 0)
                    rounded(cr, x, y, w, h, r->radius * kCellH);
                else
                    cairo_rectangle(cr, x, y, w, h);
                colour(cr, r->colour);
                cairo_fill(cr);
            } else if (auto b = cmd.get<cmd::Border>()) {
                const double x = b->rect.x * kCellW, y = b->rect.y * kCellH, w = b->rect.w * kCellW, h = b->rect.h * kCellH;
                if (b->radius > 0) {
                    rounded(cr, x, y, w, h, b->radius * kCellH);
                    cairo_set_line_width(cr, 1.4);
                } else {
                    // A stroke is centred on its path, so the half-pixel inset keeps a 1 pixel
                    // line on whole pixels. With x = 10 and w = 20 the path runs from 10.5 to 29.5
                    // and the ink covers exactly 10 to 30.
                    cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1, h - 1);
                    cairo_set_line_width(cr, 1.0);
                }
                colour(cr, b->colour);
                cairo_stroke(cr);
            } else if (auto im = cmd.get<cmd::Image>()) {
                const double x = im->rect.x * kCellW, y = im->rect.y * kCellH, w = im->rect.w * kCellW, h = im->rect.h * kCellH;
                // The clip, the transform and the source set below all belong to this image alone;
                // the matching restore removes them before the next command.
                cairo_save(cr);
                cairo_rectangle(cr, x, y, w, h);
                cairo_clip(cr);
                cairo_translate(cr, x, y);
                // After the move and this scale, one user unit is one bitmap pixel, so painting
                // the surface at 0, 0 fills the rectangle. A 100 pixel bitmap in a 250 pixel box
                // is scaled by 2.5. The clip was set before this, in frame pixels.
                cairo_scale(cr, w / im->bitmap.w, h / im->bitmap.h);
                cairo_set_source_surface(cr, surface_of(im->bitmap), 0, 0);
                // Filter and extend belong to the pattern that cairo_set_source_surface has just
                // made, so they must be set after it, for each image.
                cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
                // PAD repeats the edge pixels, so bilinear samples at the border do not blend with
                // transparency outside the bitmap.
                cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
                cairo_paint(cr);
                cairo_restore(cr);
            } else if (auto sh = cmd.get<cmd::Shadow>()) {
                const double x = (sh->rect.x + sh->offset_x) * kCellW, y = (sh->rect.y + sh->offset_y) * kCellH;
                const double w = sh->rect.w * kCellW, h = sh->rect.h * kCellH, blur = sh->blur * 7;
                // Goes from the widest rectangle to the narrowest, growing each side by blur, 2/3
                // blur and 1/3 blur. Each has a third of the alpha and they build up where they
                // overlap: alpha 0.3 gives 0.1 per layer and 1 - 0.9^3 = 0.271 in the middle. The
                // radius grows by the same g, which keeps the corners concentric.
                for (int k = 3; k >= 1; --k) {
                    const double g = blur * k / 3.0;
                    rounded(cr, x - g, y - g, w + 2 * g, h + 2 * g, sh->radius * kCellH + g);
                    cairo_set_source_rgba(cr, sh->colour.r, sh->colour.g, sh->colour.b, sh->colour.a / 3);
                    cairo_fill(cr);
                }
            } else if (auto cp = cmd.get<cmd::PushClipPath>()) {
                // The save pairs with the restore in the PopClip branch. cairo_clip intersects
                // with the clip already in force, so nested clips can only narrow the area, and
                // the restore brings back the outer one.
                cairo_save(cr);
                for (const auto& e : cp->elements) {
                    if (e.kind == PathKind::MoveTo) cairo_move_to(cr, e.p0.x * kCellW, e.p0.y * kCellH);
                    if (e.kind == PathKind::LineTo) cairo_line_to(cr, e.p0.x * kCellW, e.p0.y * kCellH);
                    if (e.kind == PathKind::Close) cairo_close_path(cr);
                }
                cairo_clip(cr);
            } else if (cmd.get<cmd::PopClip>()) {
                cairo_restore(cr);
            }
        }
    }
};

// One surface for all runs; clear() repaints it, as ours refills its buffer.
struct CairoFrame {
    // The frame owns both handles and releases them in its destructor, so it is passed around by
    // pointer or reference, not copied.
    cairo_surface_t* surf;
    cairo_t* cr;
    std::uint32_t colour;
    explicit CairoFrame(std::uint32_t clear) : colour(clear) {
        surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
        cr = cairo_create(surf);
        // The constructor's parameter hides the method of the same name, hence the explicit this.
        this->clear();
    }
    // Uses SOURCE to replace the old pixels instead of blending over them. Save and restore keep
    // the operator and colour from leaking into the drawing that follows. The paint still obeys
    // the current clip, so the previous drawing must have undone its clips.
    void clear() {
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgb(cr, ((colour >> 16) & 255) / 255.0, ((colour >> 8) & 255) / 255.0, (colour & 255) / 255.0);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    ~CairoFrame() {
        cairo_destroy(cr);
        cairo_surface_destroy(surf);
    }
    // The flush finishes pending drawing before the memory is read. The pointer is borrowed from
    // the surface and is valid only while the frame lives.
    const std::uint32_t* pixels() {
        cairo_surface_flush(surf);
        return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surf));
    }
};

// Times the same scene twice, with one worker and then with bands, each against its own cairo
// runs. Both sides clear the frame inside the timed part.
void bench_ui(int runs) {
    const Scene s = ui_scene();
    std::printf("UI scene: %zu commands\n", s.commands.size());
    // Both sides start from this colour, so pixels that no command touches add nothing to the
    // difference.
    const std::uint32_t clear = 0x00F5F5F7;
    std::vector<std::uint32_t> ours(kW * kH);
    const Bounds all{0, 0, kW / kCellW, kH / kCellH};
    std::vector<std::uint32_t> banded(kW * kH);
    CairoScene cs;
    CairoFrame warm(clear);
    cs.draw(warm.cr, s);  // builds the image surfaces outside the timing
    // A separate frame for the timed runs. It shares cs with the warm-up, so the bitmap
    // conversions are already cached.
    auto frame = std::make_unique<CairoFrame>(clear);
    auto cairo_run = [&] {
        frame->clear();
        cs.draw(frame->cr, s);
        cairo_surface_flush(frame->surf);
    };
    const auto [one, ref] = pair_ms(runs, [&] {
        std::fill(ours.begin(), ours.end(), clear);
        gfx::image::bands::render_scene_workers(s, ours, kW, kH, 4, all, 1);
    }, cairo_run);
    const auto [many, ref2] = pair_ms(runs, [&] {
        std::fill(banded.begin(), banded.end(), clear);
        gfx::image::bands::render_scene(s, banded, kW, kH, 4, all);
    }, cairo_run);
    // Cairo's runs all draw the same picture, so the frame left by the second pair also serves to
    // check the one-band image.
    const double diff = mad(ours, frame->pixels(), ours.size());
    report("UI scene 1080p, one band", one, ref, "cairo", diff);
    // Needed only for the label. Note that the height comes before the width here, unlike in the
    // render calls.
    const unsigned workers = gfx::image::bands::worker_count(kH, kW, gfx::image::bands::hardware_threads());
    char name[64];
    std::snprintf(name, sizeof name, "UI scene 1080p, banded (%u bands)", workers);
    report(name, many, ref2, "cairo", mad(banded, frame->pixels(), ours.size()));
}

// ---- polygons and strokes ----

gfx::raster::Polyline star(int points, float cx, float cy, float r0, float r1) {
    // Vertices alternate between r0 at even i and r1 at odd i, in steps of half a point. The
    // modulo brings the last vertex back to angle 0, so it equals the first exactly, without
    // rounding error: for 5 points, i runs from 0 to 10 and i = 10 repeats i = 0. points must be
    // above zero.
    gfx::raster::Polyline p;
    for (int i = 0; i <= 2 * points; ++i) {
        const float a = static_cast<float>(i % (2 * points)) * 3.14159265f / static_cast<float>(points);
        const float r = i % 2 ? r1 : r0;
        p.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return p;
}

void cairo_polyline(cairo_t* cr, const gfx::raster::Polyline& p, bool close) {
    // The first point is read unconditionally, so the polyline must not be empty.
    cairo_move_to(cr, p[0].x, p[0].y);
    for (std::size_t i = 1; i < p.size(); ++i) cairo_line_to(cr, p[i].x, p[i].y);
    if (close) cairo_close_path(cr);
}

void bench_polygons(int runs) {
    const gfx::raster::Polylines polys = {star(100, 960, 540, 530, 260), star(7, 300, 300, 250, 100),
                                          star(5, 1600, 700, 350, 140)};
    const Rgba colour{0.2f, 0.5f, 0.9f, 1};
    std::vector<std::uint32_t> ours(kW * kH);
    auto frame = std::make_unique<CairoFrame>(0xFFFFFFu);
    const auto [t, ref] = pair_ms(runs, [&] {
        std::fill(ours.begin(), ours.end(), 0xFFFFFFu);
        gfx::image::draw::fill_polygons({ours, kW, 0, kH}, polys, false, {0, 0, kW, kH}, colour, nullptr);
    }, [&] {
        frame->clear();
        // All stars go into one path and are filled by one call, matching the single fill_polygons
        // call.
        for (const auto& p : polys) cairo_polyline(frame->cr, p, false);
        cairo_set_fill_rule(frame->cr, CAIRO_FILL_RULE_WINDING);
        cairo_set_source_rgb(frame->cr, colour.r, colour.g, colour.b);
        cairo_fill(frame->cr);
        cairo_surface_flush(frame->surf);
    });
    // The 224 leaves out each star's repeated closing vertex: 200 + 14 + 10.
    report("polygon fill (3 stars, 224 pts)", t, ref, "cairo", mad(ours, frame->pixels(), ours.size()));
}

void bench_strokes(int runs) {
    // Twenty zigzags of 60 points, 30 pixels apart in x and y. The largest x is 40 + 59 * 30 =
    // 1810 and the largest y is 1023, so all the work falls inside the 1080p frame.
    gfx::raster::Polylines lines;
    for (int k = 0; k < 20; ++k) {
        gfx::raster::Polyline p;
        for (int i = 0; i < 60; ++i)
            p.push_back({40.0f + i * 30.0f, 40.0f + k * 50.0f + (i % 2 ? 30.0f : 0.0f) + static_cast<float>(k % 3) * 3});
        lines.push_back(std::move(p));
    }
    // 14 pixels on and 6 off. A zigzag segment is about 42.4 pixels long, not a multiple of the 20
    // pixel period, so some dashes bend around corners and need joins.
    const std::vector<float> dash = {14, 6};
    const float width = 3;
    const Rgba colour{0.1f, 0.1f, 0.1f, 1};
    std::vector<std::uint32_t> ours(kW * kH);
    auto frame = std::make_unique<CairoFrame>(0xFFFFFFu);
    const auto [t, ref] = pair_ms(runs, [&] {
        std::fill(ours.begin(), ours.end(), 0xFFFFFFu);
        // Building the outlines is timed together with filling them, because cairo_stroke does
        // both in one call.
        const auto polys = gfx::raster::stroke_dashed(lines, width, LineCap::Butt, dash, 0);
        gfx::image::draw::fill_polygons({ours, kW, 0, kH}, polys, false, {0, 0, kW, kH}, colour, nullptr);
    }, [&] {
        frame->clear();
        cairo_t* cr = frame->cr;
        cairo_set_line_width(cr, width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        // The zigzag turns by 90 degrees, which gives a mitre ratio of about 1.41, well below this
        // limit, so cairo keeps the corners pointed.
        cairo_set_miter_limit(cr, 8);
        const double d[2] = {dash[0], dash[1]};
        cairo_set_dash(cr, d, 2, 0);
        cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
        for (const auto& p : lines) cairo_polyline(cr, p, false);
        cairo_stroke(cr);
        cairo_surface_flush(frame->surf);
    });
    report("dashed strokes (20 x 59 segments)", t, ref, "cairo", mad(ours, frame->pixels(), ours.size()));
}

// ---- images ----

void bench_scaling(int runs) {
    const int sw = 1024, sh = 768;
    // The same test picture is stored twice, as RGBA bytes for our bitmap and as 32-bit words for
    // pixman.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(sw) * sh * 4);
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(sw) * sh);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            // The casts wrap modulo 256 and so give sharp steps as well as ramps: at x = 200, y =
            // 100 the values are r = 172, g = 244 (from 500) and b = 44 (from 300).
            const auto r = static_cast<std::uint8_t>(x ^ y), g = static_cast<std::uint8_t>(x * 2 + y), b = static_cast<std::uint8_t>(y * 3);
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * sw + x) * 4];
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
            argb[static_cast<std::size_t>(y) * sw + x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    const auto bm = *gfx::bitmap::Bitmap::from_rgba(sw, sh, rgba, true);
    std::vector<std::uint32_t> ours(kW * kH, 0);
    std::vector<std::uint32_t> ref_px(kW * kH, 0);
    // Pixman works directly on the vectors' memory, so argb and ref_px must stay alive and must
    // not be resized while the images exist. Strides are in bytes.
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_x8r8g8b8, sw, sh, argb.data(), sw * 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, kW, kH, ref_px.data(), kW * 4);
    pixman_transform_t tr;
    // A pixman transform maps destination to source, so enlarging takes factors below one: 1024 /
    // 1920 = 0.533 across and 768 / 1080 = 0.711 down.
    pixman_transform_init_scale(&tr, pixman_double_to_fixed(static_cast<double>(sw) / kW),
                                pixman_double_to_fixed(static_cast<double>(sh) / kH));
    pixman_image_set_transform(src, &tr);
    pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // Samples beyond the last source pixel repeat the edge instead of reading as transparent.
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    // Neither side clears first: the image covers the whole frame, and the SRC operator overwrites
    // the destination.
    const auto [t, ref] = pair_ms(
        runs, [&] { gfx::image::draw::draw_image({ours, kW, 0, kH}, {0, 0, kW, kH}, bm, 1.0f, {0, 0, kW, kH}, nullptr); },
        [&] { pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, kW, kH); });
    pixman_image_unref(src);
    pixman_image_unref(dst);
    report("bilinear 1024x768 -> 1920x1080", t, ref, "pixman", mad(ours, ref_px.data(), ours.size()));
}

void bench_nv12(int runs) {
    // NV12 has one luma byte per pixel and one interleaved U, V pair per 2 x 2 block, so the
    // second plane is half the size of the first.
    std::vector<std::uint8_t> y(static_cast<std::size_t>(kW) * kH), uv(static_cast<std::size_t>(kW) * kH / 2);
    // The fixed seed gives the same input on every launch, so differences can be compared between
    // launches.
    std::mt19937 rng(1);
    // A left-to-right ramp with a little noise: 16 + 0..218 + 0..7 stays within 16..241 and cannot
    // wrap a byte.
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(16 + (i % kW) * 219 / kW + rng() % 8);
    // Chroma stays within 96..159, centred on the neutral value 128.
    for (std::size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<std::uint8_t>(128 + static_cast<int>(rng() % 64) - 32);
    // Into a buffer made once, as libyuv writes; then the allocating whole-frame call.
    std::vector<std::uint8_t> ours(static_cast<std::size_t>(kW) * kH * 4);
    std::vector<std::uint8_t> ref_px(static_cast<std::size_t>(kW) * kH * 4);
    // The one reference for all three of our variants; it is timed again beside each, so every
    // ratio comes from neighbouring runs.
    auto yuv = [&] {
        libyuv::NV12ToARGBMatrix(y.data(), kW, uv.data(), kW, ref_px.data(), kW * 4, &libyuv::kYuvH709Constants, kW, kH);
    };
    const auto [t1, ref] =
        pair_ms(runs, [&] { gfx::bitmap::convert_nv12_rows(y.data(), uv.data(), kW, 0, kH, ours.data()); }, yuv);
    const auto [tp, ref2] =
        pair_ms(runs, [&] { gfx::bitmap::convert_rows_parallel(y.data(), uv.data(), kW, kH, ours.data(), 8); }, yuv);
    // The returned vector replaces ours, so this time includes allocating the new buffer and
    // freeing the old one.
    const auto [ta, ref3] = pair_ms(runs, [&] { ours = gfx::bitmap::nv12_to_rgba(y.data(), uv.data(), kW, kH, 1); }, yuv);
    // libyuv's ARGB is B, G, R, A in memory.
    std::vector<std::uint32_t> a(static_cast<std::size_t>(kW) * kH), b(a.size());
    // Puts both results into the 0x00RRGGBB form that mad reads; red comes from byte 0 of ours but
    // from byte 2 of libyuv's.
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint32_t>(ours[i * 4]) << 16 | ours[i * 4 + 1] << 8 | ours[i * 4 + 2];
        b[i] = static_cast<std::uint32_t>(ref_px[i * 4 + 2]) << 16 | ref_px[i * 4 + 1] << 8 | ref_px[i * 4];
    }
    // By now ours holds the output of the last variant, nv12_to_rgba, so the figure printed on all
    // three lines is measured from that image.
    const double diff = mad(a, b.data(), a.size());
    report("NV12 -> RGBA 1080p, one thread", t1, ref, "libyuv", diff);
    report("NV12 -> RGBA 1080p, 8 threads", tp, ref2, "libyuv", diff);
    report("NV12 -> RGBA 1080p, new buffer", ta, ref3, "libyuv", diff);
}

}  // namespace

// The run count comes first, so a workload can be picked only after it. Text that is not a number
// becomes 0 and is raised to 1, so "gfx_bench ui" does one run of every workload.
int main(int argc, char** argv) {
    // gfx_bench [RUNS] [ui|polygons|strokes|scaling|nv12]
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    // An empty name selects everything; a name that matches no workload runs none, and the exit
    // code is still 0.
    const std::string only = argc > 2 ? argv[2] : "";
    std::printf("gfx_bench: fastest of %d runs; ratio = ours / reference (<= 1 is as fast or faster)\n", runs);
    if (only.empty() || only == "ui") bench_ui(runs);
    if (only.empty() || only == "polygons") bench_polygons(runs);
    if (only.empty() || only == "strokes") bench_strokes(runs);
    if (only.empty() || only == "scaling") bench_scaling(runs);
    if (only.empty() || only == "nv12") bench_nv12(runs);
    return 0;
}
