/*
 * Builds one fixed scene that puts shapes, text, strokes, images, clips, transforms and opacity
 * groups side by side. Commands are appended back to front, and each push must be matched by its
 * pop or it would affect what follows. Nothing depends on time or chance: the end-to-end test
 * renders the scene offscreen and expects the window to show the same pixels.
 */
#include <cmath>

#include "gfx/svg/svg.hpp"
#include "scene_json.hpp"

namespace gfx_tool {

using namespace gfx::scene;

namespace {

PathEls svg(const char* d) { return *gfx::svg::parse_path_data(d); }

// Red grows to the right, green downwards, blue is a checkerboard of 8-pixel squares, and
// translucent alpha falls as red grows. Both sides must be at least 2, because of the division by
// w - 1 and h - 1.
gfx::bitmap::Bitmap gradient(std::uint32_t w, std::uint32_t h, bool translucent) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
            p[2] = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) * 200);
            p[3] = translucent ? static_cast<std::uint8_t>(255 - x * 255 / (w - 1)) : 255;
        }
    return *gfx::bitmap::Bitmap::from_rgba(w, h, std::move(px), false);
}

// Luma runs from 16 at the left to 16 + 219 = 235 at the right. The second plane holds one U, V
// pair per 2 x 2 pixels, so w and h must be even.
gfx::bitmap::Bitmap nv12_frame(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h), uv(static_cast<std::size_t>(w) * (h / 2));
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t c = 0; c < w; ++c) y[r * w + c] = static_cast<std::uint8_t>(16 + (c * 219) / (w - 1));
    for (std::uint32_t r = 0; r < h / 2; ++r)
        for (std::uint32_t c = 0; c < w; c += 2) {
            uv[r * w + c] = static_cast<std::uint8_t>(64 + r * 128 / (h / 2));
            uv[r * w + c + 1] = static_cast<std::uint8_t>(192 - c * 128 / w);
        }
    auto bm = *gfx::bitmap::Bitmap::from_nv12(w, h, std::move(y), std::move(uv));
    bm.video = true;
    return bm;
}

}  // namespace

Scene demo_scene() {
    Scene s;
    s.clear_colour = {0.12f, 0.13f, 0.15f, 1};
    // A card with a shadow, a rounded border and a header bar.
    s.shadow({3, 2, 30, 11}, {0, 0, 0, 0.6f}, 1.0f, 1.5f, 0.5f, 0.5f);
    // Drawn after its shadow and before the border, header bar and text, which would otherwise be
    // covered.
    s.rounded_rect({3, 2, 30, 11}, {0.95f, 0.95f, 0.97f, 1}, 1.0f);
    s.border({3, 2, 30, 11}, {0.2f, 0.4f, 0.9f, 1}, 1.0f);
    s.fill_rect({3.5f, 2.5f, 29, 2}, {0.2f, 0.4f, 0.9f, 0.85f});
    s.commands.emplace_back(cmd::Text{"Pixora", {4, 3}, {1, 1, 1, 1}, 1.0f, 0, false, false, true, false});
    // Square outline over a translucent fill.
    s.fill_rect({36, 2, 20, 6}, {0.1f, 0.8f, 0.3f, 0.5f});
    s.outline({38, 3, 20, 6}, {0.9f, 0.2f, 0.2f, 0.7f});
    // Stars under both fill rules.
    const char* star = "M5 0 L8 9 L0 3.5 L10 3.5 L2 9 Z";
    s.push_transform({1, 0, 0, 0.5f, 4, 14});
    // The transform halves y and then moves: point (8, 9) lands at (12, 18.5). The star crosses
    // itself, so its centre is filled here and stays open under the even-odd rule below.
    s.fill_path(svg(star), {1, 0.8f, 0.1f, 1});
    s.pop_transform();
    s.push_transform({1, 0, 0, 0.5f, 16, 14});
    s.fill_path_even_odd(svg(star), {1, 0.5f, 0.1f, 1});
    s.pop_transform();
    // Strokes: dashed with round caps, joined polyline, filled and stroked curve.
    s.stroke_path_with(svg("M28 15 L44 15 L44 21"), Stroke{{0.3f, 0.9f, 0.9f, 1}, 0.8f, {2, 1}, 0.5f, LineCap::Round});
    s.stroke_path(svg("M28 24 L32 19 L36 24 L40 19"), {0.9f, 0.9f, 0.3f, 1}, 0.6f);
    s.fill_stroke_path(svg("M48 24 Q52 14 56 24 A4 2 0 0 1 48 24 Z"), Rgba{0.5f, 0.2f, 0.8f, 0.8f},
                       Stroke{{1, 1, 1, 1}, 0.3f, {}, 0, LineCap::Butt});
    // Images: opaque gradient, translucent one, NV12 frame, nearest-scaled one.
    s.image({60, 2, 8, 4}, gradient(64, 64, false));
    s.image({69, 2, 8, 4}, gradient(64, 64, true));
    s.image({60, 7, 8, 4}, nv12_frame(64, 32));
    auto small = gradient(8, 8, false);
    small.nearest = true;
    s.image({69, 7, 8, 4}, small);
    // A rectangular clip cutting a rounded rectangle.
    s.push_clip({60, 12, 8, 3});
    // All four rounded corners lie outside the clip, so a plain 8 x 3 rectangle remains.
    s.rounded_rect({58, 11, 12, 6}, {0.9f, 0.4f, 0.6f, 1}, 2.0f);
    s.pop_clip();
    // A clip path (circle) over an image and a rectangle.
    s.push_clip_path(svg("M73 16 A3.5 3.5 0 1 1 73 16.01 Z"));
    s.image({68, 12, 10, 8}, gradient(32, 32, false));
    s.fill_rect({68, 16, 10, 1}, {0, 0, 0, 1});
    s.pop_clip();
    // Rotation: a rectangle becomes a polygon, a border stays axis-aligned.
    const float a = 0.5f;
    s.push_transform({std::cos(a), std::sin(a) * 2.0f, -std::sin(a) * 0.5f, std::cos(a), 8, 22});
    // Centred on the origin, so it turns about its own middle, which lands at (8, 22).
    s.fill_rect({-3, -1.5f, 6, 3}, {0.4f, 0.7f, 1, 1});
    s.border({-3, -1.5f, 6, 3}, {1, 1, 1, 0.8f}, 0);
    s.shadow({-3, -1.5f, 6, 3}, {0, 0, 0, 0.3f}, 0, 1, 0.3f, 0.3f);
    s.pop_transform();
    // Opacity groups, nested.
    s.push_opacity(0.6f);
    s.rounded_rect({14, 20, 10, 6}, {1, 0.2f, 0.2f, 1}, 0.5f);
    s.push_opacity(0.5f);
    // Inside both groups, so where it lies alone it shows at 0.6 x 0.5 = 0.3.
    s.rounded_rect({18, 22, 10, 6}, {0.2f, 0.2f, 1, 1}, 3.0f);
    s.pop_opacity();
    s.pop_opacity();
    return s;
}

}  // namespace gfx_tool
