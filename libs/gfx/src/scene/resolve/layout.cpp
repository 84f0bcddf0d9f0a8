/*
 * Walks a scene and records where text characters and opaque rectangles end up, without painting.
 * resolve_walk is given the sink, whose call operator forwards a primitive and its clip to
 * collect_layout. The sink's counter numbers each primitive it receives, recorded or not, so the
 * indexes in hits and opaque can be compared with each other.
 */
#include "gfx/scene/layout.hpp"

#include <cmath>

#include "../../font/chars.hpp"
#include "gfx/font/font.hpp"
#include "gfx/scene/resolve_walk.hpp"

namespace gfx::scene::resolve {

// Returns one edge more than there are characters, so character i lies between edges[i] and
// edges[i + 1].
std::vector<float> char_edges(std::string_view text, std::uint16_t font) {
    std::vector<float> edges{0.0f};
    float x = 0;
    font::detail::for_each_char(text, [&](char32_t c) {
        if (font == 0) x += static_cast<float>(font::cell_width(c));
        else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) x += 1.0f;
        else x += font::shape::advance(font, c);
        edges.push_back(x);
    });
    return edges;
}

namespace {

std::uint64_t row_of(float y) {
    const double r = std::floor(static_cast<double>(y) + 0.5);
    if (!(r > 0)) return 0;
    // The literal rounds to 2^64 as a double, so a value that gets past this test fits the cast.
    if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

bool mask_contains_point(const raster::SpanMask& m, float x, float y) {
    const auto* spans = m.row(static_cast<std::int32_t>(std::floor(y)));
    if (!spans) return false;
    for (const raster::Span& s : *spans)
        if (s.x0 <= x && x < s.x1) return true;
    return false;
}

}  // namespace

void collect_layout(LayoutSink& sink, Primitive&& p, const ClipState& clip) {
    const std::uint64_t index = sink.counter;
    if (auto* t = std::get_if<prim::Text>(&p.v)) {
        const float r = std::floor(t->pos.y);
        if (r >= 0.0f && static_cast<double>(r) < static_cast<double>(sink.row_limit)) {
            const cells::SharedMask mask = cells::clip_mask(sink.masks, clip, 1.0f, 1.0f, clip.rect);
            const std::vector<float> edges = char_edges(t->text, t->font);
            std::size_t i = 0;
            font::detail::for_each_char(t->text, [&](char32_t c) {
                const float x0 = t->pos.x + edges[i] * t->scale, x1 = t->pos.x + edges[i + 1] * t->scale;
                // Stepped before the early returns, or the edges would fall out of step with the
                // characters.
                ++i;
                // The midpoint decides whether a character is visible: with x0 = 11 and x1 = 13,
                // the clip must contain 12.
                const float m = (x0 + x1) / 2.0f;
                const Bounds& cr = clip.rect;
                if (!(cr.x <= m && m < cr.x + cr.w && cr.y <= r && r < cr.y + cr.h)) return;
                if (mask && !mask_contains_point(*mask, m, r + 0.5f)) return;
                sink.hits.push_back(TextHit{index, row_of(t->pos.y), t->pos.y, x0, x1, c});
            });
        }
    } else if (auto* rect = std::get_if<prim::Rect>(&p.v)) {
        if (rect->colour.a >= 1.0f) {
            const Bounds b = intersect(rect->rect, clip.rect);
            if (b.w > 0 && b.h > 0) sink.opaque.push_back(OpaqueRect{index, b});
        }
    } else if (auto* poly = std::get_if<prim::Poly>(&p.v)) {
        // The swap frees the point storage at once, which clear() would keep as capacity.
        raster::Polylines().swap(poly->polylines);
    }
    ++sink.counter;
}

void LayoutSink::operator()(Primitive&& p, const ClipState& clip) { collect_layout(*this, std::move(p), clip); }

void resolve_layout(const Scene& scene, Bounds viewport, float tolerance, LayoutSink& sink) {
    ResolveStacks st;
    resolve_walk(scene, viewport, tolerance, st, sink);
}

}  // namespace gfx::scene::resolve
