#include "window/gpu/tessellate/quads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "font/chars.hpp"
#include "gfx/font/font.hpp"
#include "gfx/numeric.hpp"
#include "gfx/raster/raster.hpp"

namespace gfx::window::gpu::tessellate {

using scene::resolve::ClipState;
using scene::resolve::Polylines;
using scene::resolve::Primitive;
using scene::resolve::PrimitiveKind;
namespace prim = scene::resolve::prim;
using num::fmax_nan;
using num::fmin_nan;

namespace {

constexpr float kZero4[4] = {0, 0, 0, 0};

struct Tessellator {
    FrameGeometry& g;
    const GlyphAtlas& glyphs;
    const ImageAtlasView& images;
    const renderer::texture::VideoBinding& video;
    std::uint32_t q;
    float sx, sy, scale;
    bool debug;
    TessStats stats;
    cells::SharedMask mask;
    bool masked = false;  // a clip path is in force (even when `mask` was dropped as not needed)

    std::vector<QuadVertex>& v() { return g.vertices; }
    std::vector<std::uint32_t>& ix() { return g.indices; }
    const Bounds& top() const { return g.clip_stack.back(); }

    void vertex(float x, float y, float u, float w, Rgba c, float tex, const float* extra) {
        g.vertices.push_back(
            QuadVertex{{x, y}, {u, w}, {c.r, c.g, c.b, c.a}, tex, {extra[0], extra[1], extra[2], extra[3]}});
    }

    void raw_quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1, Rgba c, float tex,
                  const float* extra) {
        // Room for one more quad, growing geometrically (reserve alone would grow by exactly
        // one quad each time, copying the whole list per quad).
        if (g.vertices.capacity() < g.vertices.size() + 4) g.vertices.reserve(2 * g.vertices.size() + 4);
        if (g.indices.capacity() < g.indices.size() + 6) g.indices.reserve(2 * g.indices.size() + 6);
        const auto b = static_cast<std::uint32_t>(g.vertices.size());
        vertex(x0, y0, u0, v0, c, tex, extra);
        vertex(x1, y0, u1, v0, c, tex, extra);
        vertex(x1, y1, u1, v1, c, tex, extra);
        vertex(x0, y1, u0, v1, c, tex, extra);
        for (std::uint32_t k : {b, b + 1, b + 2, b, b + 2, b + 3}) g.indices.push_back(k);
    }

    void fill_quad(float x, float y, float w, float h, Rgba c) {
        raw_quad(x, y, x + w, y + h, 0, 0, 0, 0, c, kTexGlyph, kZero4);
    }

    void textured_quad(Bounds r, Vec2 uv0, Vec2 uv1, Rgba c, float tex, const float* extra = kZero4) {
        const Bounds& t = top();
        const float cx0 = fmax_nan(r.x, t.x), cy0 = fmax_nan(r.y, t.y);
        const float cx1 = fmin_nan(r.x + r.w, t.x + t.w), cy1 = fmin_nan(r.y + r.h, t.y + t.h);
        if (!(cx1 - cx0 > 0) || !(cy1 - cy0 > 0)) return;
        float tx0 = 0, tx1 = 1, ty0 = 0, ty1 = 1;
        if (r.w > 0) {
            tx0 = (cx0 - r.x) / r.w;
            tx1 = (cx1 - r.x) / r.w;
        }
        if (r.h > 0) {
            ty0 = (cy0 - r.y) / r.h;
            ty1 = (cy1 - r.y) / r.h;
        }
        raw_quad(cx0, cy0, cx1, cy1, uv0.x + tx0 * (uv1.x - uv0.x), uv0.y + ty0 * (uv1.y - uv0.y),
                 uv0.x + tx1 * (uv1.x - uv0.x), uv0.y + ty1 * (uv1.y - uv0.y), c, tex, extra);
    }

    // The quad cut to each span of mask rows [row, end), which all hold the same spans.
    void mask_rows(std::int32_t row, std::int32_t end, float left, float right, Bounds r, Vec2 uv0, Vec2 uv1, Rgba c,
                   float tex, const float* extra) {
        const auto* spans = mask->row(row);
        if (!spans) return;
        const float fr = static_cast<float>(row), fe = static_cast<float>(end);
        for (const raster::Span& s : *spans) {
            const float lo = fmax_nan(s.x0, left), hi = fmin_nan(s.x1, right);
            if (!(lo < hi)) continue;
            const Bounds& t = top();
            const float x0 = fmax_nan(lo, t.x), y0 = fmax_nan(fr, t.y);
            const float x1 = fmin_nan(hi, t.x + t.w), y1 = fmin_nan(fe, t.y + t.h);
            g.clip_stack.push_back({x0, y0, x1 - x0, y1 - y0});
            textured_quad(r, uv0, uv1, c, tex, extra);
            g.clip_stack.pop_back();
        }
    }

    // A textured quad, or under a clip mask, its pieces along the mask's spans. Consecutive rows
    // with the same spans (all of a clip path's rows between its corners) share their pieces:
    // one quad per span over those rows instead of one per row, covering the same pixels.
    void clipped_quad(Bounds r, Vec2 uv0, Vec2 uv1, Rgba c, float tex, const float* extra = kZero4) {
        if (!mask) {
            textured_quad(r, uv0, uv1, c, tex, extra);
            return;
        }
        const std::int32_t r0 = num::sat_cast<std::int32_t>(std::floor(r.y));
        const std::int32_t r1 = num::sat_cast<std::int32_t>(std::ceil(r.y + r.h));
        for (std::int32_t row = r0; row < r1;) {
            const auto* spans = mask->row(row);
            std::int32_t end = row + 1;
            if (spans)
                while (end < r1) {
                    const auto* next = mask->row(end);
                    if (!next || *next != *spans) break;
                    ++end;
                }
            mask_rows(row, end, r.x, r.x + r.w, r, uv0, uv1, c, tex, extra);
            row = end;
        }
    }

    // Runs of a row that continue a run of the row above with the same columns and coverage
    // lengthen that quad instead of adding one: a tall shape under a clip path costs a quad per
    // distinct run, not per pixel row. The pixels covered, and their alpha, are the same.
    struct OpenRun {
        float x0, x1, a;
        std::uint32_t base;
    };
    std::vector<OpenRun> above, current;
    std::int32_t current_row = INT32_MIN;
    std::size_t above_at = 0;

    void run_quad(std::int32_t row, float x0, float x1, Rgba k) {
        if (row != current_row) {
            above.swap(current);
            current.clear();
            if (row != current_row + 1) above.clear();
            current_row = row;
            above_at = 0;
        }
        while (above_at < above.size() && above[above_at].x0 < x0) ++above_at;
        if (above_at < above.size() && above[above_at].x0 == x0 && above[above_at].x1 == x1 &&
            above[above_at].a == k.a) {
            const OpenRun o = above[above_at++];
            const float bottom = static_cast<float>(row) + 1.0f;
            g.vertices[o.base + 2].pos[1] = bottom;
            g.vertices[o.base + 3].pos[1] = bottom;
            current.push_back(o);
            return;
        }
        current.push_back({x0, x1, k.a, static_cast<std::uint32_t>(g.vertices.size())});
        fill_quad(x0, static_cast<float>(row), x1 - x0, 1.0f, k);
    }

    void rasterise_polygons(const Polylines& polys, bool even_odd, Rgba c) {
        above.clear();
        current.clear();
        current_row = INT32_MIN;
        raster::coverage_runs(polys, even_odd, top(), INT32_MIN, INT32_MAX,
                              [&](std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t cov) {
                                  Rgba k = c;
                                  k.a = static_cast<float>(cov) / 255.0f * c.a;
                                  if (!mask) {
                                      run_quad(row, static_cast<float>(x0), static_cast<float>(x1), k);
                                      return;
                                  }
                                  const auto* spans = mask->row(row);
                                  if (!spans) return;
                                  for (const raster::Span& s : *spans) {
                                      const float lo = fmax_nan(static_cast<float>(x0), s.x0);
                                      const float hi = fmin_nan(static_cast<float>(x1), s.x1);
                                      if (lo < hi) run_quad(row, lo, hi, k);
                                  }
                              });
    }

    void fill_polygons(const Polylines& polys, bool even_odd, Rgba c) { rasterise_polygons(polys, even_odd, c); }

    void fill_rect(Bounds r, Rgba c) {
        if (!masked) {
            textured_quad(r, {0, 0}, {0, 0}, c, kTexGlyph);
            return;
        }
        // Under a clip path a rectangle takes every pixel row it touches, cut to the mask's
        // spans, as the software presenter paints it (not a coverage-faded edge row).
        const Bounds& t = top();
        const float x0 = fmax_nan(r.x, t.x), x1 = fmin_nan(r.x + r.w, t.x + t.w);
        const float y0 = std::floor(fmax_nan(r.y, t.y)), y1 = std::ceil(fmin_nan(r.y + r.h, t.y + t.h));
        if (!(x0 < x1) || !(y0 < y1)) return;
        const Bounds rows{x0, y0, x1 - x0, y1 - y0};
        g.clip_stack.push_back(rows);
        clipped_quad(rows, {0, 0}, {0, 0}, c, kTexGlyph);
        g.clip_stack.pop_back();
    }

    // A quad of the signed-distance shader: clipped to the clip-stack top and cut to the clip
    // mask's spans (the parameters are the same at every vertex, so nothing is interpolated, and
    // the coverage comes from the pixel's own position).
    void rounded_quad(Bounds q, Bounds r, float radius, float half_width, Rgba c) {
        if (mask) {
            const float extra[4] = {r.x + r.w / 2, r.y + r.h / 2, r.w / 2, r.h / 2};
            clipped_quad(q, {radius, half_width}, {radius, half_width}, c, kTexRounded, extra);
            return;
        }
        const Bounds& t = top();
        const float x0 = fmax_nan(q.x, t.x), y0 = fmax_nan(q.y, t.y);
        const float x1 = fmin_nan(q.x + q.w, t.x + t.w), y1 = fmin_nan(q.y + q.h, t.y + t.h);
        if (!(x1 - x0 > 0) || !(y1 - y0 > 0)) return;
        const float extra[4] = {r.x + r.w / 2, r.y + r.h / 2, r.w / 2, r.h / 2};
        raw_quad(x0, y0, x1, y1, radius, half_width, radius, half_width, c, kTexRounded, extra);
    }

    // Coverage per pixel centre inside the rectangle: 0.5 - the signed distance to the rounded
    // outline, as the software presenter shades it. One quad, whatever the radius: a CPU
    // rasteriser pays per triangle, and a fan with a fringe ring is some seventy of them.
    void rounded_fill(Bounds r, float radius, Rgba c) {
        if (!(r.w >= 0) || !(r.h >= 0)) return;
        float rr = fmin_nan(fmin_nan(radius, r.w / 2), r.h / 2);
        if (!(rr > 0)) rr = 0;
        rounded_quad(r, r, rr, -1.0f, c);
    }

    static Bounds grow(Bounds r, float a) {
        return {r.x - a, r.y - a, std::max(r.w + 2 * a, 0.0f), std::max(r.h + 2 * a, 0.0f)};
    }

    // Coverage hb + 0.5 - |signed distance| (hb half the width): within hb + 0.5 of the outline.
    // The ring is four quads around the inside that no coverage reaches (one quad when small).
    void rounded_border(Bounds r, float radius, float width, Rgba c) {
        if (!(r.w >= 0) || !(r.h >= 0)) return;
        const float hb = width / 2, e = hb + 0.5f;
        float rr = fmin_nan(fmin_nan(radius, r.w / 2), r.h / 2);
        if (!(rr > 0)) rr = 0;
        const Bounds o = grow(r, e);
        const Bounds hole = grow(r, -(rr + e));
        if (!(hole.w > 0) || !(hole.h > 0)) {
            rounded_quad(o, r, rr, hb, c);
            return;
        }
        const float ox1 = o.x + o.w, oy1 = o.y + o.h, hx1 = hole.x + hole.w, hy1 = hole.y + hole.h;
        rounded_quad({o.x, o.y, o.w, hole.y - o.y}, r, rr, hb, c);
        rounded_quad({o.x, hy1, o.w, oy1 - hy1}, r, rr, hb, c);
        rounded_quad({o.x, hole.y, hole.x - o.x, hole.h}, r, rr, hb, c);
        rounded_quad({hx1, hole.y, ox1 - hx1, hole.h}, r, rr, hb, c);
    }

    // The blur is evaluated per pixel from gl_FragCoord, so under a clip path the same quad is
    // cut to the mask's spans and the shadow stays soft (as the software presenter draws it).
    void shadow(Bounds r, float radius, float sigma, Rgba c) {
        sigma = fmax_nan(sigma, 0.6f);
        const Bounds gr = grow(r, 3 * sigma);
        const Bounds& t = top();
        const float x0 = fmax_nan(gr.x, t.x), y0 = fmax_nan(gr.y, t.y);
        const float x1 = fmin_nan(gr.x + gr.w, t.x + t.w), y1 = fmin_nan(gr.y + gr.h, t.y + t.h);
        if (!(x1 - x0 > 0) || !(y1 - y0 > 0)) return;
        const float rr = fmin_nan(fmin_nan(radius, r.w / 2), r.h / 2);
        const float extra[4] = {r.x + r.w / 2, r.y + r.h / 2, r.w / 2, r.h / 2};
        if (mask) {
            clipped_quad({x0, y0, x1 - x0, y1 - y0}, {rr, sigma}, {rr, sigma}, c, kTexShadow, extra);
            return;
        }
        raw_quad(x0, y0, x1, y1, rr, sigma, rr, sigma, c, kTexShadow, extra);
    }

    void glyph_quad(Bounds quad, Vec2 uv0, Vec2 uv1, Rgba c) {
        if (!mask) {
            textured_quad(quad, uv0, uv1, c, kTexGlyph);
            return;
        }
        clipped_quad(quad, uv0, uv1, c, kTexGlyph);
    }

    void text(float x, float y, const prim::Text& t) {
        const float s = t.scale;
        const float aw = static_cast<float>(glyphs.width), ah = static_cast<float>(glyphs.height);
        float total = 0;
        if (t.font != 0) {
            const std::uint16_t e = scale_key_eighths(s);
            const float m = (s >= 0.999f || s != s) ? 1.0f : s;
            float pen = 0;
            font::detail::for_each_char(t.text, [&](char32_t ch) {
                const float adv = (ch < 32 || (ch >= 127 && ch <= 159)) ? 1.0f : font::shape::advance(t.font, ch);
                const float px = pen * 2.0f * static_cast<float>(q) + x;
                std::int32_t ph = num::sat_cast<std::int32_t>(std::floor((px - std::trunc(px)) * 4.0f));
                ph = std::clamp(ph, 0, 3);
                const font::prop::GlyphKey key{ch, t.bold, t.italic, t.font, e, static_cast<std::uint32_t>(ph)};
                if (auto it = glyphs.prop.find(key); it != glyphs.prop.end()) {
                    const auto& a = it->second;
                    // Unscaled glyphs sit on whole pixels (as the software blit puts them), so
                    // their texels are sampled at their centres, unblurred.
                    const float top = y + static_cast<float>(a.top) * m;
                    const Bounds quad{std::floor(px) + static_cast<float>(a.xmin) * m, m == 1.0f ? std::floor(top) : top,
                                      static_cast<float>(a.width) * m, static_cast<float>(a.height) * m};
                    glyph_quad(quad, {static_cast<float>(a.x) / aw, static_cast<float>(a.y) / ah},
                               {static_cast<float>(a.x + a.width) / aw, static_cast<float>(a.y + a.height) / ah},
                               t.colour);
                }
                pen += adv * s;
            });
            if (t.underline) total = s * font::text_width(t.text, t.font) * 2.0f * static_cast<float>(q);
        } else {
            const float e = 2.0f * static_cast<float>(q), f = 4.0f * static_cast<float>(q);
            const float line_top = y + f - s * f;
            float pen = x;
            const std::uint32_t variant = static_cast<std::uint32_t>(t.bold != 0) + 2u * (t.italic != 0);
            font::detail::for_each_char(t.text, [&](char32_t ch) {
                const auto cw = font::cell_width(ch);
                const float adv = e * static_cast<float>(cw) * s;
                if (ch != U' ') {
                    if (auto it = glyphs.slots.slots.find(ch); it != glyphs.slots.slots.end()) {
                        const std::uint32_t slot = it->second;
                        const std::uint32_t row = slot / glyphs.cells_per_row + glyphs.rows * variant;
                        const std::uint32_t col = slot % glyphs.cells_per_row;
                        const bool whole = s == 1.0f;
                        glyph_quad({whole ? std::floor(pen) : pen, whole ? std::floor(line_top) : line_top, adv, s * f},
                                   {e * static_cast<float>(col) / aw, f * static_cast<float>(row) / ah},
                                   {e * static_cast<float>(col + cw) / aw, f * static_cast<float>(row + 1) / ah},
                                   t.colour);
                    }
                }
                pen += adv;
                total += adv;
            });
        }
        if (t.underline) {
            const float qf = static_cast<float>(q);
            fill_rect({x, y + 4 * qf - qf / 2, total, qf / 4}, t.colour);
        }
    }

    static std::uint16_t scale_key_eighths(float s) noexcept { return font::prop::eighths(s); }

    // The texture rectangles of images and videos are those of their texel centres: the quad
    // spans the texels' edges (half a texel further out) and samples are clamped to the centres.
    void image(Bounds r, const bitmap::Bitmap& bm, float opacity) {
        const Rgba c{1, 1, 1, opacity};
        if (video.kind != renderer::texture::VideoKind::None && bm.id == video.id) {
            const float hu = 0.5f / static_cast<float>(bm.w), hv = 0.5f / static_cast<float>(bm.h);
            const float extra[4] = {video.left, video.top, video.right, video.bottom};
            clipped_quad(r, {video.left - hu, video.top - hv}, {video.right + hu, video.bottom + hv}, c,
                         video.kind == renderer::texture::VideoKind::Nv12 ? kTexVideoNv12 : kTexVideoRgba, extra);
            return;
        }
        if (!images.map) return;
        auto it = images.map->find(bm.id);
        if (it == images.map->end()) return;
        const auto& t = it->second;
        const float hu = 0.5f / static_cast<float>(images.width), hv = 0.5f / static_cast<float>(images.height);
        const float extra[4] = {t.left, t.top, t.right, t.bottom};
        clipped_quad(r, {t.left - hu, t.top - hv}, {t.right + hu, t.bottom + hv}, c, kTexImage, extra);
    }

    Bounds px(Bounds r) const { return {r.x * sx, r.y * sy, r.w * sx, r.h * sy}; }

    // Pixels outside `redraw` are not drawn this frame (the scissor): what cannot reach it is left
    // out. Only plainly apart is left out (a NaN bound never is).
    std::optional<Bounds> redraw;
    static bool apart(Bounds a, Bounds b) {
        return a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
    }
    // Every pixel column and row that `r` (cut to `clip`) can touch lies within one span of the
    // mask: the pixel's centre is inside, so the mask keeps all of them. NaN is never inside.
    static bool inside(const raster::SpanMask& m, Bounds r, Bounds clip) {
        const float x0 = fmax_nan(r.x, clip.x), y0 = fmax_nan(r.y, clip.y);
        const float x1 = fmin_nan(r.x + r.w, clip.x + clip.w), y1 = fmin_nan(r.y + r.h, clip.y + clip.h);
        if (!(x0 < x1) || !(y0 < y1)) return false;
        const float c0 = std::floor(x0), c1 = std::ceil(x1);
        const std::int32_t row0 = num::sat_cast<std::int32_t>(std::floor(y0));
        const std::int32_t row1 = num::sat_cast<std::int32_t>(std::ceil(y1));
        const std::vector<raster::Span>* last = nullptr;
        for (std::int32_t y = row0; y < row1; ++y) {
            const auto* spans = m.row(y);
            if (!spans) return false;
            if (last && *spans == *last) continue;
            bool ok = false;
            for (const raster::Span& s : *spans)
                if (s.x0 <= c0 && s.x1 >= c1) {
                    ok = true;
                    break;
                }
            if (!ok) return false;
            last = spans;
        }
        return true;
    }

    // Every pixel a primitive can touch lies in this rectangle (none for text).
    std::optional<Bounds> reach(const Primitive& p) const {
        switch (p.kind()) {
            case PrimitiveKind::Rect: return px(std::get<prim::Rect>(p.v).rect);
            case PrimitiveKind::Image: return px(std::get<prim::Image>(p.v).rect);
            case PrimitiveKind::Border: {
                const auto& r = std::get<prim::Border>(p.v);
                // A rounded border straddles the outline by half its width and a fringe.
                return r.radius > 0 ? grow(px(r.rect), 1.4f * scale + 1.0f) : px(r.rect);
            }
            case PrimitiveKind::Shadow: {
                const auto& r = std::get<prim::Shadow>(p.v);
                const Bounds b{(r.rect.x + r.offset_x) * sx, (r.rect.y + r.offset_y) * sy, r.rect.w * sx, r.rect.h * sy};
                return grow(b, 3.0f * fmax_nan(r.blur * 7.0f * scale, 0.6f) + 1.0f);
            }
            case PrimitiveKind::Poly: {
                const auto& r = std::get<prim::Poly>(p.v);
                const Bounds b = scene::resolve::polyline_bounds(r.polylines);
                return px(b);
            }
            case PrimitiveKind::Text: return std::nullopt;
        }
        return std::nullopt;
    }

    void operator()(Primitive&& p, const ClipState& clip) {
        const Bounds pc = px(clip.rect);
        auto& batches = g.batches;
        const auto count = static_cast<std::uint32_t>(g.indices.size());
        if (batches.empty() || !(batches.back().clip == pc)) {
            if (!batches.empty()) batches.back().index_count = count - batches.back().first_index;
            batches.push_back({pc, count, 0});
        }
        g.clip_stack.assign(1, pc);
        mask = cells::clip_mask(g.masks, clip, sx, sy, pc);
        masked = mask != nullptr;
        static constexpr std::size_t kClass[6] = {0, 1, 2, 3, 4, 0};
        const std::size_t cls = kClass[static_cast<std::size_t>(p.kind())];
        const std::size_t before = g.vertices.size();
        const auto first_index = static_cast<std::uint32_t>(g.indices.size());
        if (debug) ++stats.prims[cls];
        if (redraw || mask) {
            const auto r = reach(p);
            if (redraw && r && (apart(*r, *redraw) || apart(*r, pc))) return;
            // A primitive wholly within the clip path's inside is drawn as if unmasked: the
            // mask would keep every pixel it touches, and its own geometry stays the cheap one.
            if (mask && r && inside(*mask, *r, pc)) mask.reset();
        }
        switch (p.kind()) {
            case PrimitiveKind::Rect: {
                const auto& r = std::get<prim::Rect>(p.v);
                if (r.radius > 0)
                    rounded_fill(px(r.rect), r.radius * sy, r.colour);
                else
                    fill_rect(px(r.rect), r.colour);
                break;
            }
            case PrimitiveKind::Border: {
                const auto& r = std::get<prim::Border>(p.v);
                const Bounds b = px(r.rect);
                if (r.radius > 0) {
                    rounded_border(b, r.radius * sy, 1.4f * scale, r.colour);
                } else {
                    fill_rect({b.x, b.y, b.w, 1}, r.colour);
                    fill_rect({b.x, b.y + b.h - 1, b.w, 1}, r.colour);
                    fill_rect({b.x, b.y, 1, b.h}, r.colour);
                    fill_rect({b.x + b.w - 1, b.y, 1, b.h}, r.colour);
                }
                break;
            }
            case PrimitiveKind::Text: {
                const auto& t = std::get<prim::Text>(p.v);
                text(t.pos.x * sx, t.pos.y * sy, t);
                break;
            }
            case PrimitiveKind::Poly: {
                const auto& r = std::get<prim::Poly>(p.v);
                auto& sc = g.scratch;
                sc.resize(r.polylines.size());
                for (std::size_t i = 0; i < r.polylines.size(); ++i) {
                    sc[i].clear();
                    for (const Vec2& pt : r.polylines[i]) sc[i].push_back({pt.x * sx, pt.y * sy});
                }
                fill_polygons(sc, r.even_odd != 0, r.colour);
                break;
            }
            case PrimitiveKind::Image: {
                const auto& r = std::get<prim::Image>(p.v);
                if (r.bitmap) image(px(r.rect), *r.bitmap, r.opacity);
                break;
            }
            case PrimitiveKind::Shadow: {
                const auto& r = std::get<prim::Shadow>(p.v);
                const Bounds b{(r.rect.x + r.offset_x) * sx, (r.rect.y + r.offset_y) * sy, r.rect.w * sx,
                               r.rect.h * sy};
                shadow(b, r.radius * sy, r.blur * 7.0f * scale, r.colour);
                break;
            }
        }
        if (debug) stats.verts[cls] += static_cast<std::uint32_t>(g.vertices.size() - before);
        add_run(first_index, before);
    }

    // The cheapest shader variant for what the primitive appended, from its vertices, and the
    // area of their bounding box.
    struct Needs {
        Variant best;
        float area;
    };
    Needs classify(std::size_t from) const {
        const QuadVertex& f = g.vertices[from];
        const float tex = f.tex;
        bool uv_zero = true, opaque = true, mixed = false;
        float x0 = f.pos[0], x1 = f.pos[0], y0 = f.pos[1], y1 = f.pos[1];
        for (std::size_t i = from; i < g.vertices.size(); ++i) {
            const QuadVertex& v = g.vertices[i];
            mixed = mixed || v.tex != tex;
            uv_zero = uv_zero && v.uv[0] == 0 && v.uv[1] == 0;
            opaque = opaque && v.color[3] == 1.0f;
            x0 = fmin_nan(x0, v.pos[0]);
            x1 = fmax_nan(x1, v.pos[0]);
            y0 = fmin_nan(y0, v.pos[1]);
            y1 = fmax_nan(y1, v.pos[1]);
        }
        const float area = (x1 - x0) * (y1 - y0);
        Variant v = Variant::General;
        if (mixed)
            v = Variant::General;
        else if (tex == kTexGlyph)
            v = uv_zero ? (opaque ? Variant::Opaque : Variant::Solid) : Variant::Glyph;
        else if (tex == kTexImage)
            v = Variant::Image;
        else if (tex == kTexShadow)
            v = Variant::Shadow;
        else if (tex == kTexRounded)
            v = Variant::Rounded;
        return {v, area == area ? area : 0.0f};
    }

    // Whether pipeline `have` draws what variant `need` draws, pixel for pixel: the solid colour
    // is the glyph atlas's covered cell (and the rounded shader's other branch), and opaque is
    // solid without blending.
    static bool draws(Variant have, Variant need) {
        if (have == need || have == Variant::General) return true;
        switch (need) {
            case Variant::Opaque: return have == Variant::Solid || have == Variant::Glyph || have == Variant::Rounded;
            case Variant::Solid: return have == Variant::Glyph || have == Variant::Rounded;
            default: return false;
        }
    }

    // Below this many pixels a primitive joins the run before it when that run's pipeline draws
    // it too, and a run changes to the primitive's pipeline when that one draws the run: a
    // pipeline change costs more than the cheaper shader saves on a small area.
    static constexpr float kJoinArea = 4096;
    float run_area = 0;  // of the last run (bounding boxes)

    void add_run(std::uint32_t first_index, std::size_t first_vertex) {
        const auto end = static_cast<std::uint32_t>(g.indices.size());
        if (end == first_index) return;
        const Needs n = classify(first_vertex);
        if (!g.runs.empty()) {
            DrawRun& last = g.runs.back();
            if (last.first_index + last.index_count == first_index) {
                bool join = last.variant == n.best || (n.area < kJoinArea && draws(last.variant, n.best));
                if (!join && run_area < kJoinArea && draws(n.best, last.variant)) {
                    last.variant = n.best;
                    join = true;
                }
                if (join) {
                    last.index_count = end - last.first_index;
                    run_area += n.area;
                    return;
                }
            }
        }
        g.runs.push_back({first_index, end - first_index, n.best});
        run_area = n.area;
    }
};

}  // namespace

std::uint32_t corner_segments(float r) noexcept {
    const float v = std::ceil(std::sqrt(r / 2.4f) * std::numbers::pi_v<float> / 2.0f);
    std::uint32_t n = num::sat_cast<std::uint32_t>(v);
    if (n < 3) n = 2;
    // Enough segments that a chord strays at most 0.1 px inside the arc: coarser corners
    // pull the anti-aliased edge visibly inward (0.27 px at r = 8 with three segments).
    if (r > 0.1f) {
        const float fine = std::ceil((std::numbers::pi_v<float> / 4.0f) / std::acos(1.0f - 0.1f / r));
        n = std::max(n, num::sat_cast<std::uint32_t>(fine));
    }
    return std::min<std::uint32_t>(n, 24);
}

std::vector<Vec2> rounded_points(Bounds rect, float r, std::uint32_t n) {
    r = fmin_nan(fmin_nan(r, rect.w / 2), rect.h / 2);
    std::vector<Vec2> out;
    out.reserve(4 * (n + 1));
    const float x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    const Vec2 centres[4] = {{x + w - r, y + r}, {x + w - r, y + h - r}, {x + r, y + h - r}, {x + r, y + r}};
    const float starts[4] = {-90, 0, 90, 180};
    for (int k = 0; k < 4; ++k)
        for (std::uint32_t i = 0; i <= n; ++i) {
            const float deg = starts[k] + static_cast<float>(i) * 90.0f / static_cast<float>(n);
            const float th = deg * std::numbers::pi_v<float> / 180.0f;
            out.push_back({centres[k].x + r * std::cos(th), centres[k].y + r * std::sin(th)});
        }
    return out;
}

bool debug_enabled() {
    static const bool on = std::getenv("GFX_DEBUG_TESS") != nullptr;
    return on;
}

std::string debug_line(const TessStats& s) {
    return fmt::format("tess: rect={}({}v) border={}({}v) text={}({}v) poly={}({}v) image={}({}v) -> {} verts",
                       s.prims[0], s.verts[0], s.prims[1], s.verts[1], s.prims[2], s.verts[2], s.prims[3], s.verts[3],
                       s.prims[4], s.verts[4], s.total);
}

TessStats tessellate_scene(const scene::Scene& scene, float width, float height, std::uint32_t q,
                           const GlyphAtlas& glyphs, const ImageAtlasView& images,
                           const renderer::texture::VideoBinding& video, FrameGeometry& geometry,
                           const std::optional<Bounds>& redraw) {
    geometry.vertices.clear();
    geometry.indices.clear();
    geometry.batches.clear();
    geometry.runs.clear();
    geometry.masks.entries.clear();
    const float sx = 2.0f * static_cast<float>(q), sy = 4.0f * static_cast<float>(q);
    Tessellator t{geometry, glyphs, images, video, q, sx, sy, static_cast<float>(q) / 4.0f, debug_enabled(), {}, {}, false, {}, {},
                  INT32_MIN, 0, redraw};
    scene::resolve::resolve_walk(scene, Bounds{0, 0, width / sx, height / sy}, 0.05f, geometry.stacks, t);
    if (!geometry.batches.empty())
        geometry.batches.back().index_count =
            static_cast<std::uint32_t>(geometry.indices.size()) - geometry.batches.back().first_index;
    t.mask.reset();
    t.stats.total = geometry.vertices.size();
    if (t.debug) std::fputs((debug_line(t.stats) + "\n").c_str(), stderr);
    return t.stats;
}

}  // namespace gfx::window::gpu::tessellate
