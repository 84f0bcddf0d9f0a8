#include <cmath>

#include "gfx/numeric.hpp"
#include "gfx/cells/clip_mask.hpp"
#include "gfx/raster/raster.hpp"

namespace gfx::raster {

bool SpanMask::contains(float x, float y) const noexcept {
    const auto c = num::sat_cast<std::int32_t>(std::floor(x));
    const auto r = num::sat_cast<std::int32_t>(std::floor(y));
    const auto* spans = row(r);
    if (!spans) return false;
    for (const Span& s : *spans) {
        const float lo = std::ceil(s.x0 - 0.5f), hi = std::ceil(s.x1 - 0.5f);
        const float cf = static_cast<float>(c);
        if (lo <= cf && cf < hi) return true;
    }
    return false;
}

namespace {
struct Crossing {
    float x;
    int dir;
};
}  // namespace

SpanMask scan_polygons(const Polylines& polygons, Bounds rect) {
    SpanMask mask;
    const float rx = rect.x, ry = rect.y, rw = rect.w, rh = rect.h;
    mask.first_row = num::sat_cast<std::int32_t>(std::floor(ry));
    const auto end = num::sat_cast<std::int32_t>(std::ceil(ry + rh));
    const std::int64_t count = std::max<std::int64_t>(0, static_cast<std::int64_t>(end) - mask.first_row);
    mask.rows.resize(static_cast<std::size_t>(count));

    bool any = false;
    float min_y = 0, max_y = 0;
    for (const auto& pl : polygons)
        for (const Vec2& p : pl) {
            if (p.y != p.y) continue;
            if (!any) {
                min_y = max_y = p.y;
                any = true;
            } else {
                min_y = std::min(min_y, p.y);
                max_y = std::max(max_y, p.y);
            }
        }
    if (!any) return mask;

    auto r = num::sat_cast<std::int32_t>(std::floor(num::fmax_nan(min_y, ry)));
    const float bottom = num::fmin_nan(max_y, ry + rh);
    std::vector<Crossing> xs;
    // Rows beyond the mask can hold nothing; stop there rather than scanning on.
    const std::int64_t last_row = static_cast<std::int64_t>(mask.first_row) + count;
    while (static_cast<float>(r) < bottom && static_cast<std::int64_t>(r) < last_row) {
        const float yc = static_cast<float>(r) + 0.5f;
        xs.clear();
        for (const auto& pl : polygons) {
            if (pl.size() < 2) continue;
            for (std::size_t i = 0; i + 1 < pl.size(); ++i) {
                const Vec2 a = pl[i], b = pl[i + 1];
                if ((a.y <= yc) != (b.y <= yc)) {
                    const float x = a.x + (b.x - a.x) * ((yc - a.y) / (b.y - a.y));
                    xs.push_back({x, a.y < b.y ? 1 : -1});
                }
            }
        }
        if (xs.size() >= 2) num::stable_sort_total(xs.begin(), xs.end(), [](const Crossing& c) { return c.x; });
        const std::int64_t idx = static_cast<std::int64_t>(r) - mask.first_row;
        int w = 0;
        float start = 0;
        for (const Crossing& c : xs) {
            if (w == 0) start = c.x;
            w += c.dir;
            if (w != 0) continue;
            float A = num::fmax_nan(start, rx), C = num::fmin_nan(c.x, rx + rw);
            if (!(A < C)) continue;
            if (!(std::ceil(A - 0.5f) < std::ceil(C - 0.5f))) {
                const float m = std::floor((A + C) * 0.5f);
                A = num::fmax_nan(m, rx);
                C = num::fmin_nan(m + 1.0f, rx + rw);
                if (!(A < C)) continue;
            }
            if (idx >= 0 && idx < count) mask.rows[static_cast<std::size_t>(idx)].push_back({A, C});
        }
        if (r == std::numeric_limits<std::int32_t>::max()) break;
        ++r;
    }
    return mask;
}

Polylines scale_polylines(const Polylines& p, float sx, float sy) {
    Polylines out;
    out.reserve(p.size());
    for (const auto& pl : p) {
        Polyline q;
        q.reserve(pl.size());
        for (const Vec2& v : pl) q.push_back({v.x * sx, v.y * sy});
        out.push_back(std::move(q));
    }
    return out;
}

SpanMask fill_spans(std::span<const ClipPathRef> paths, float sx, float sy, Bounds rect) {
    SpanMask acc = scan_polygons(scale_polylines(paths[0]->polylines, sx, sy), rect);
    for (std::size_t k = 1; k < paths.size(); ++k) {
        const SpanMask next = scan_polygons(scale_polylines(paths[k]->polylines, sx, sy), rect);
        const std::int64_t shift = static_cast<std::int64_t>(acc.first_row) - next.first_row;
        for (std::size_t i = 0; i < acc.rows.size(); ++i) {
            auto& row = acc.rows[i];
            const std::int64_t j = static_cast<std::int64_t>(i) + shift;
            std::vector<Span> out;
            if (!row.empty() && j >= 0 && j < static_cast<std::int64_t>(next.rows.size()) &&
                !next.rows[static_cast<std::size_t>(j)].empty()) {
                for (const Span& a : row)
                    for (const Span& b : next.rows[static_cast<std::size_t>(j)]) {
                        const float lo = num::fmax_nan(a.x0, b.x0), hi = num::fmin_nan(a.x1, b.x1);
                        if (hi > lo) out.push_back({lo, hi});
                    }
            }
            row = std::move(out);
        }
    }
    return acc;
}

void accumulate_coverage(std::span<float> row, std::int32_t a, float x0, float x1, float weight) noexcept {
    const auto first = num::sat_cast<std::int32_t>(std::floor(x0));
    std::int32_t last = (x1 != x1) ? -1 : num::sat_cast<std::int32_t>(std::ceil(x1) - 1.0f);
    last = std::max(last, first);
    const std::int64_t len = static_cast<std::int64_t>(row.size());
    // Only columns inside the row can change anything.
    std::int64_t lo = std::max<std::int64_t>(first, a);
    std::int64_t hi = std::min<std::int64_t>(last, static_cast<std::int64_t>(a) + len - 1);
    for (std::int64_t i = lo; i <= hi; ++i) {
        const float fi = static_cast<float>(i);
        const float cov = num::clampf(num::fmin_nan(x1, fi + 1.0f) - num::fmax_nan(x0, fi), 0.0f, 1.0f);
        row[static_cast<std::size_t>(i - a)] += cov * weight;
    }
}

}  // namespace gfx::raster

namespace gfx::cells {

SharedMask clip_mask(ClipMaskCache& cache, const scene::resolve::ClipState& clip, float sx, float sy,
                     scene::Bounds rect) {
    if (clip.paths.empty()) return nullptr;
    const auto& key = clip.paths.back();
    for (const auto& [k, m] : cache.entries)
        if (k == key) return m;
    auto mask = std::make_shared<const SpanMask>(raster::fill_spans(clip.paths, sx, sy, rect));
    cache.entries.emplace_back(key, mask);
    ++cache.builds;
    return mask;
}

}  // namespace gfx::cells
