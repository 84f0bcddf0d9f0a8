/*
 * Draws scenes into a CPU pixel buffer and presents them, repainting as little as the buffer's age
 * allows. `render` asks the damage code what changed since the last presented scene, packs the
 * answer into a `surface::Frame` and hands it to `surface::present`, which copies or rasterises
 * and then shows the result. `history_` and `previous_` are updated only after a successful
 * present, so a failed frame is compared again with the scene that last reached the surface.
 */
#include "gfx/window/cpu.hpp"

#include <cmath>
#include <cstdio>

#include "gfx/image/bands.hpp"
#include "gfx/numeric.hpp"

namespace gfx::window::cpu {

using damage::Damage;
using scene::Bounds;

namespace {

Bounds unite(Bounds a, Bounds b) { return damage::unite(a, b); }

}  // namespace

CpuRenderer::CpuRenderer(std::unique_ptr<platform::PixelSurface> surface)
    : surface_(std::move(surface)), available_(image::bands::hardware_threads()) {}

std::expected<std::unique_ptr<Renderer>, std::string> create(std::shared_ptr<platform::Window> window) {
    auto s = window->create_surface();
    if (!s) return std::unexpected("pixel surface: " + s.error());
    auto r = std::make_unique<CpuRenderer>(std::move(*s));
    std::fputs("gfx: renderer: cpu (software raster)\n", stderr);
    std::fflush(stderr);
    return r;
}

// True when the frame is a single bitmap that maps one to one onto the surface, so its pixels can
// be copied without the rasteriser. A cell is 2q by 4q pixels: at q = 4 an image of 100 by 37
// cells matches a surface of exactly 800 by 592.
bool direct_present_eligible(const scene::Scene& scene, std::uint32_t width, std::uint32_t height,
                             std::uint32_t q) {
    if (scene.commands.size() != 1) return false;
    const auto* img = scene.commands[0].get<scene::cmd::Image>();
    if (!img) return false;
    const float cw = 2.0f * static_cast<float>(q), ch = 4.0f * static_cast<float>(q);
    const Bounds& r = img->rect;
    if (!(r.x * cw == 0.0f && r.y * ch == 0.0f && r.w * cw == static_cast<float>(width) &&
          r.h * ch == static_cast<float>(height)))
        return false;
    const auto& b = img->bitmap;
    return !b.is_nv12() && b.pixels && b.opaque && b.w == width && b.h == height;
}

std::expected<bool, std::string> CpuRenderer::render(const scene::SharedScene& scene, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t q) {
    const float qf = static_cast<float>(q);
    const Bounds full{0, 0, static_cast<float>(width) / (2 * qf), static_cast<float>(height) / (4 * qf)};
    const Damage d = damage::frame_damage(previous_.scene ? &previous_ : nullptr, scene, width, height, q, full);
    // `previous_` stays as it is here, so the next scene is still compared with the one last
    // presented.
    if (d.kind == Damage::Kind::None) return false;
    const Bounds rect = d.kind == Damage::Kind::Rect ? d.rect : full;

    surface::Frame f;
    f.scene = scene.get();
    f.width = width;
    f.height = height;
    f.pixel_scale = q;
    f.damage = rect;
    f.full = full;
    f.clear = color_to_rgb24(scene->clear_colour);
    f.direct = direct_present_eligible(*scene, width, height, q);
    f.frame = ++frame_;
    f.available = available_;
    if (auto r = surface::present(*surface_, f, history_); !r) return std::unexpected(r.error());

    // The entry goes in after presenting, so `present` sees only earlier frames in the history and
    // adds the current damage itself.
    history_.push_back({frame_, rect});
    while (history_.size() > kHistory) history_.pop_front();
    previous_ = {scene, width, height, q};
    return true;
}

// With no previous scene, `frame_damage` reports full damage, which forces the next render to
// repaint the whole frame.
void CpuRenderer::invalidate(std::uint32_t, std::uint32_t) { previous_ = {}; }

std::optional<std::pair<std::uint32_t, std::uint32_t>> CpuRenderer::surface_size() { return std::nullopt; }

void CpuRenderer::release() { previous_ = {}; }

namespace surface {

std::expected<void, std::string> present(platform::PixelSurface& s, const Frame& f,
                                         const damage::DamageHistory& history) {
    // Sizing comes before `buffer()` and `age()`, so both describe the surface at this frame's
    // size.
    if (auto r = s.set_size(f.width, f.height); !r) return std::unexpected("resize: " + r.error());
    std::span<std::uint32_t> buf = s.buffer();
    const std::uint64_t count = static_cast<std::uint64_t>(f.width) * f.height;
    const std::uint32_t q = f.pixel_scale;

    // The full frame is the fallback: it stands for a direct copy and for age 0, where the
    // buffer's old contents can't be relied on.
    Bounds region = f.full;
    bool direct = f.direct;
    if (direct) {
        const auto& bm = f.scene->commands[0].get<scene::cmd::Image>()->bitmap;
        const std::uint8_t* src = bm.rgba();
        // Packs R, G, B bytes as 0x00RRGGBB: 0x12, 0x34, 0x56 become 0x00123456. Alpha can be
        // dropped because only opaque bitmaps qualify.
        for (std::uint64_t i = 0; i < count; ++i, src += 4)
            buf[i] = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | std::uint32_t{src[2]};
    } else {
        const std::uint32_t age = s.age();
        if (age >= 1) {
            // A buffer of age n holds the picture from n frames ago. At frame 10 with age 3 it
            // shows frame 7, so the damage of frames 8 and 9 must be repainted along with the
            // current one. If the oldest entry is frame 9, frame 8 has been dropped from the
            // history and the whole frame is redrawn.
            const std::uint64_t cutoff = f.frame >= age ? f.frame - age : 0;
            std::optional<Bounds> older;
            for (const auto& e : history)
                if (e.frame > cutoff) older = older ? unite(*older, e.rect) : e.rect;
            if (!older)
                region = f.damage;
            else if (!history.empty() && history.front().frame > cutoff + 1)
                region = f.full;
            else
                region = unite(*older, f.damage);
        }
    }

    if (!direct) {
        // Pixels are cleared whole but the renderer clips in cells: at an edge that
        // falls inside a pixel, that pixel would be cleared and only partly drawn
        // again. Whole cells are whole pixels at every zoom, exactly, in floats.
        const float x0 = std::floor(region.x), y0 = std::floor(region.y);
        region = {x0, y0, std::ceil(region.x + region.w) - x0, std::ceil(region.y + region.h) - y0};
    }
    const damage::PixelRect px = damage::to_pixels(region, q, f.width, f.height);
    if (!direct) {
        if (px.y0 < px.y1 && px.x0 < px.x1) {
            for (std::uint64_t y = px.y0; y < px.y1; ++y) {
                std::uint32_t* row = buf.data() + y * f.width;
                std::fill(row + px.x0, row + px.x1, f.clear);
            }
        }
        // Trims the region to the frame: x = -1 with width 5 becomes x = 0 with width 4.
        const float x0 = num::fmax_nan(region.x, 0.0f), y0 = num::fmax_nan(region.y, 0.0f);
        const float w = num::fmax_nan(num::fmin_nan(f.full.w, region.x + region.w) - x0, 0.0f);
        const float h = num::fmax_nan(num::fmin_nan(f.full.h, region.y + region.h) - y0, 0.0f);
        if (w > 0 && h > 0)
            image::bands::render_scene(*f.scene, buf.subspan(0, static_cast<std::size_t>(count)), f.width,
                                       static_cast<std::int32_t>(f.height), q, Bounds{x0, y0, w, h}, f.available);
    }

    std::expected<void, std::string> shown;
    // An empty pixel rectangle is not passed on as damage; the surface is presented without one.
    if (px.y1 <= px.y0 || px.x1 <= px.x0) {
        shown = s.present();
    } else {
        const damage::PixelRect one[1] = {px};
        shown = s.present_with_damage(one);
    }
    if (!shown) return std::unexpected("present: " + shown.error());
    return {};
}

}  // namespace surface

}  // namespace gfx::window::cpu
