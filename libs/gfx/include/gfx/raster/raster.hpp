#pragma once
// Clip masks (per-row spans of the inside of clip paths, non-zero rule, one
// sample per row) and the stroker (quads, join wedges or discs, all wound the
// same way so a non-zero fill paints their union).

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "gfx/scene/resolve.hpp"

namespace gfx::raster {

using scene::Bounds;
using scene::LineCap;
using scene::Vec2;
using scene::resolve::ClipPathRef;
using scene::resolve::Polyline;
using scene::resolve::Polylines;

struct Span {
    float x0, x1;
    bool operator==(const Span&) const = default;
};

struct SpanMask {
    std::vector<std::vector<Span>> rows;
    std::int32_t first_row = 0;

    // The pixel whose centre is (floor(x) + 0.5, floor(y)) lies in a span.
    bool contains(float x, float y) const noexcept;
    // The spans of pixel row y, or null outside the mask.
    const std::vector<Span>* row(std::int32_t y) const noexcept {
        const std::int64_t i = static_cast<std::int64_t>(y) - first_row;
        if (i < 0 || i >= static_cast<std::int64_t>(rows.size())) return nullptr;
        return &rows[static_cast<std::size_t>(i)];
    }
};

inline constexpr float MITER_LIMIT = 8.0f;

SpanMask scan_polygons(const Polylines& polygons, Bounds rect);
SpanMask fill_spans(std::span<const ClipPathRef> paths, float sx, float sy, Bounds rect);
Polylines scale_polylines(const Polylines& p, float sx, float sy);
void accumulate_coverage(std::span<float> row, std::int32_t a, float x0, float x1, float weight) noexcept;

Polylines stroke_polylines(const Polylines& polylines, float width);
Polylines stroke_dashed(const Polylines& polylines, float width, LineCap cap, std::span<const float> dash,
                        float dash_offset);
void stroke_polyline(std::span<const Vec2> points, float half, LineCap cap, Polylines& out);
std::optional<Vec2> segment_direction(Vec2 a, Vec2 b) noexcept;
std::vector<std::optional<Vec2>> segment_directions(std::span<const Vec2> points, std::size_t distinct,
                                                    std::size_t segments);
std::uint32_t corner_segments(float r) noexcept;
Polylines rounded_rect_polylines(Bounds r, float radius);

// The polygon scan converter of every presenter: four sub-scanlines per pixel row,
// coverage accumulated per column and quantised to a byte, handed on as runs
// [x0, x1) of equal non-zero coverage on one row. Rows from max(floor(top), row_begin)
// while below the polygons' (clipped) bottom and row_end.
struct CoverageRun {
    std::int32_t x0, x1;
    std::uint8_t coverage;
};
// A row's runs, left to right, handed over together (one call per row, not per run).
using RowEmitter = void (*)(void* ctx, std::int32_t row, std::span<const CoverageRun> runs);
void coverage_rows_into(const Polylines& polys, bool even_odd, Bounds clip, std::int32_t row_begin,
                        std::int32_t row_end, RowEmitter emit, void* ctx);
// f(row, runs) for each row that has runs.
template <class F>
void coverage_rows(const Polylines& polys, bool even_odd, Bounds clip, std::int32_t row_begin, std::int32_t row_end,
                   F&& f) {
    coverage_rows_into(
        polys, even_odd, clip, row_begin, row_end,
        [](void* c, std::int32_t row, std::span<const CoverageRun> runs) {
            (*static_cast<std::remove_reference_t<F>*>(c))(row, runs);
        },
        static_cast<void*>(&f));
}
// f(row, x0, x1, coverage) for each run.
template <class F>
void coverage_runs(const Polylines& polys, bool even_odd, Bounds clip, std::int32_t row_begin, std::int32_t row_end,
                   F&& f) {
    coverage_rows(polys, even_odd, clip, row_begin, row_end, [&f](std::int32_t row, std::span<const CoverageRun> runs) {
        for (const CoverageRun& r : runs) f(row, r.x0, r.x1, r.coverage);
    });
}

// Shoelace sum over the listed points (sum of x_i*y_{i+1} - x_{i+1}*y_i).
float shoelace(std::span<const Vec2> pts) noexcept;

}  // namespace gfx::raster
