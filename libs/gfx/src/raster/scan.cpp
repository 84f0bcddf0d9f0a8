#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <array>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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


namespace {
// num::sat_cast<std::int32_t>, with the common case first: every float in [-2^31, 2^31)
// truncates as the cast does; NaN gives 0, the rest saturates.
inline std::int32_t ci(float v) noexcept {
    if (v >= -2147483648.0f && v < 2147483648.0f) return static_cast<std::int32_t>(v);
    if (v != v) return 0;
    return v < 0.0f ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
}
}  // namespace

namespace {
struct Edge {
    Vec2 a;
    float dx, dy;  // b - a
    float ymin, ymax;
    int dir;  // +1 downwards, -1 upwards
};
// An edge crossing the current sub-scanline. The active edges are held by value, so the
// passes over them read one array front to back.
struct Active {
    float x4[4];  // crossings of the four sub-scanlines of `row`
    float ax, ay, dx, dy;
    float ymax;
    float x;  // crossing of the current sub-scanline
    std::int32_t key;  // x in total order
    std::int32_t row;
    std::int32_t dir;
};
// The edge's crossings of a row's four sub-scanlines, a.x + dx (sy - a.y) / dy each: one
// division for the four (the lanes round as the single operations do).
inline void crossings4(Active& e, std::int32_t row, const float* sy4) noexcept {
#if defined(__SSE2__)
    const __m128 sy = _mm_loadu_ps(sy4);
    const __m128 x = _mm_add_ps(_mm_set1_ps(e.ax),
                                _mm_div_ps(_mm_mul_ps(_mm_set1_ps(e.dx), _mm_sub_ps(sy, _mm_set1_ps(e.ay))),
                                           _mm_set1_ps(e.dy)));
    _mm_storeu_ps(e.x4, x);
#else
    for (int p = 0; p < 4; ++p) e.x4[p] = e.ax + e.dx * (sy4[p] - e.ay) / e.dy;
#endif
    e.row = row;
}
struct Sp {
    float xa, xb;
    std::int64_t first, last;  // columns relative to col0
};
struct Range {
    std::int64_t a, b;  // [a, b)
};
struct Scratch {
    std::vector<Edge> edges;
    std::vector<Active> active;
    std::vector<float> cells;
    std::vector<std::uint8_t> qs;
    std::vector<Sp> spans[4];
    std::vector<Range> full, next_full, touched;
    std::vector<CoverageRun> runs;
};
// round(clamp(v, 0, 1) * 255) of a block of cells, halves away from zero (NaN gives 0).
inline std::uint8_t quantise(float v) noexcept {
    v = v > 0.0f ? v : 0.0f;
    v = v < 1.0f ? v : 1.0f;
    const float s = v * 255.0f;
    const std::int32_t t = static_cast<std::int32_t>(s);
    const float fl = static_cast<float>(t);
    return static_cast<std::uint8_t>(t + (s - fl >= 0.5f ? 1 : 0));
}
// Also clears the cells, ready for the next row.
void quantise_block(float* cells, std::uint8_t* q, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    // The same steps four at a time: max and min give the second operand for NaN, as the
    // comparisons above do; the truncation and the half test are exact.
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f),
                 half = _mm_set1_ps(0.5f);
    const __m128i ones = _mm_set1_epi32(1);
    for (; i + 8 <= n; i += 8) {
        // Columns no span reached (most of the gaps between shapes) are 0 and stay 0.
        const __m128 lo = _mm_loadu_ps(cells + i), hi = _mm_loadu_ps(cells + i + 4);
        if (_mm_movemask_ps(_mm_or_ps(_mm_cmpneq_ps(lo, zero), _mm_cmpneq_ps(hi, zero))) == 0) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q + i), _mm_setzero_si128());
            continue;
        }
        __m128i t[2];
        for (int k = 0; k < 2; ++k) {
            const __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(cells + i + 4 * k), zero), one);
            _mm_storeu_ps(cells + i + 4 * k, zero);
            const __m128 sc = _mm_mul_ps(v, scale);
            const __m128i tr = _mm_cvttps_epi32(sc);
            const __m128 up = _mm_cmpge_ps(_mm_sub_ps(sc, _mm_cvtepi32_ps(tr)), half);
            t[k] = _mm_add_epi32(tr, _mm_and_si128(_mm_castps_si128(up), ones));
        }
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(t[0], t[1]), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + i), bytes);
    }
#endif
    for (; i < n; ++i) {
        q[i] = quantise(cells[i]);
        cells[i] = 0.0f;
    }
}
// The first index in [from, to) whose byte differs from q (to if none), eight at a time.
inline std::int64_t same_until(const std::uint8_t* q, std::int64_t from, std::int64_t to, std::uint8_t v) noexcept {
    const std::uint64_t pattern = 0x0101010101010101ull * v;
    std::int64_t i = from;
    for (; i + 8 <= to; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, q + i, 8);
        if (const std::uint64_t diff = word ^ pattern) {
            const int byte = std::endian::native == std::endian::little ? std::countr_zero(diff) / 8
                                                                         : std::countl_zero(diff) / 8;
            return i + byte;
        }
    }
    for (; i < to; ++i)
        if (q[i] != v) return i;
    return to;
}

}  // namespace

namespace {
// One closed upright rectangle (five points, the last the first; sides alternately level and
// upright, either way round), as (x0, y0, x1, y1) with x0 <= x1, y0 <= y1; none for anything
// else, degenerate or not finite. Every filled rectangle and hairline reaches the filler so.
std::optional<std::array<float, 4>> upright_rect(const Polylines& polys) noexcept {
    if (polys.size() != 1 || polys[0].size() != 5) return std::nullopt;
    const auto& p = polys[0];
    for (const Vec2& v : p)
        if (!std::isfinite(v.x) || !std::isfinite(v.y)) return std::nullopt;
    if (!(p[4].x == p[0].x && p[4].y == p[0].y)) return std::nullopt;
    const bool level_first = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
    const bool upright_first = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
    if (!level_first && !upright_first) return std::nullopt;
    const float x0 = std::min(p[0].x, p[2].x), x1 = std::max(p[0].x, p[2].x);
    const float y0 = std::min(p[0].y, p[2].y), y1 = std::max(p[0].y, p[2].y);
    if (!(x0 < x1) || !(y0 < y1)) return std::nullopt;
    return std::array<float, 4>{x0, y0, x1, y1};
}

// The general filler's runs for an upright rectangle, worked out directly: every sub-scanline
// crosses the same two sides, so a row's runs follow from how many of its four sub-scanlines the
// rectangle holds; the sums and roundings are the general filler's, step for step.
void rect_rows(std::array<float, 4> r, Bounds clip, std::int32_t row_begin, std::int32_t row_end, RowEmitter out,
               void* ctx) {
    const float xa = r[0], ya = r[1], xb = r[2], yb = r[3];
    const Bounds bb{xa, ya, xb - xa, yb - ya};
    const float X0 = num::fmax_nan(bb.x, clip.x), X1 = num::fmin_nan(bb.x + bb.w, clip.x + clip.w);
    const float Y0 = num::fmax_nan(bb.y, clip.y), Y1 = num::fmin_nan(bb.y + bb.h, clip.y + clip.h);
    const std::int32_t col0 = ci(std::floor(X0)), col1 = ci(std::ceil(X1));
    if (!(col1 - static_cast<std::int64_t>(col0) >= 1)) return;
    const auto ncols = static_cast<std::int64_t>(col1) - col0;
    // The one span of every sub-scanline the rectangle holds, cut to the columns.
    float A = xa, B = xb;
    if (X0 == X0 && X1 == X1) {
        A = !(A >= X0) ? X0 : A;
        B = !(B <= X1) ? X1 : B;
    } else {
        A = num::fmax_nan(A, X0);
        B = num::fmin_nan(B, X1);
    }
    if (!(A < B)) return;
    const std::int64_t first = static_cast<std::int64_t>(ci(std::floor(A))) - col0;
    const std::int64_t last = static_cast<std::int64_t>(ci(std::ceil(B) - 1.0f)) - col0;
    auto edge = [&](std::int64_t c) {
        const float fc = static_cast<float>(c + col0), fc1 = fc + 1.0f;
        const float right = fc1 < B ? fc1 : B, left = A < fc ? fc : A;
        return num::clampf(right - left, 0.0f, 1.0f) * 0.25f;
    };
    auto sum = [](float v, int n) {  // v added n times to a cell that was 0
        float s = 0.0f;
        for (int i = 0; i < n; ++i) s += v;
        return s;
    };
    std::vector<CoverageRun> runs;
    auto push = [&](std::int64_t a, std::int64_t b, std::uint8_t q) {  // columns [a, b), kept to the row
        a = std::max<std::int64_t>(a, 0);
        b = std::min<std::int64_t>(b, ncols);
        if (a >= b || q == 0) return;
        const auto x0 = static_cast<std::int32_t>(col0 + a), x1 = static_cast<std::int32_t>(col0 + b);
        if (!runs.empty() && runs.back().x1 == x0 && runs.back().coverage == q)
            runs.back().x1 = x1;
        else
            runs.push_back({x0, x1, q});
    };
    int made_n = -1;  // the sub-scanline count `runs` was made for
    std::int32_t row = ci(std::floor(Y0));
    if (row < row_begin) row = row_begin;
    for (; static_cast<float>(row) < Y1 && row < row_end; ++row) {
        int n = 0;  // sub-scanlines inside the rows and the rectangle
        for (int p = 0; p < 4; ++p) {
            const float sy = static_cast<float>(row) + (static_cast<float>(p) + 0.5f) * 0.25f;
            if (sy >= Y0 && sy < Y1 && ya <= sy && sy < yb) ++n;
        }
        if (n == 0) continue;
        // n == 4: all four sub-scanlines lay inside the rows, as whole columns of 255 need.
        if (n != made_n) {
            runs.clear();
            if (!(first + 1 < last)) {
                for (std::int64_t c = first; c <= std::max(last, first); ++c) push(c, c + 1, quantise(sum(edge(c), n)));
            } else {
                push(first, first + 1, quantise(sum(edge(first), n)));
                push(first + 1, last, n == 4 ? std::uint8_t{255} : quantise(sum(0.25f, n)));
                push(last, last + 1, quantise(sum(edge(last), n)));
            }
            made_n = n;
        }
        if (!runs.empty()) out(ctx, row, runs);
        if (row == std::numeric_limits<std::int32_t>::max()) break;
    }
}
}  // namespace

// Clones for newer vector sets, chosen at run time: the same operations in the same order
// (no contraction, floor and ceil are exact), only fewer instructions. Clones are chosen by an
// ifunc resolver, which ThreadSanitizer's runtime cannot run: its builds keep the plain one.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void coverage_rows_into(const Polylines& polys, bool even_odd, Bounds clip, std::int32_t row_begin,
                        std::int32_t row_end, RowEmitter out, void* ctx) {
    if (const auto r = upright_rect(polys)) {
        rect_rows(*r, clip, row_begin, row_end, out, ctx);
        return;
    }
    Bounds bb = scene::resolve::polyline_bounds(polys);
    bool any = false;
    for (const auto& pl : polys)
        if (!pl.empty()) any = true;
    if (!any) return;
    const float X0 = num::fmax_nan(bb.x, clip.x), X1 = num::fmin_nan(bb.x + bb.w, clip.x + clip.w);
    const float Y0 = num::fmax_nan(bb.y, clip.y), Y1 = num::fmin_nan(bb.y + bb.h, clip.y + clip.h);
    const std::int32_t col0 = ci(std::floor(X0)), col1 = ci(std::ceil(X1));
    if (!(col1 - static_cast<std::int64_t>(col0) >= 1)) return;
    const std::size_t ncols = static_cast<std::size_t>(static_cast<std::int64_t>(col1) - col0);
    std::int32_t row = ci(std::floor(Y0));
    if (row < row_begin) row = row_begin;

    // The working vectors live on between calls (every frame fills polygons and strokes):
    // no allocation, and no fresh pages, once they have grown. A nested call (from a run
    // emitter) gets vectors of its own.
    thread_local Scratch kept;
    thread_local bool kept_busy = false;
    Scratch own;
    Scratch& sc = kept_busy ? own : kept;
    struct Busy {
        bool* flag;
        bool was;
        Scratch* kept;
        ~Busy() {
            *flag = was;
            // An outsized polygon does not pin its memory to the thread.
            if (kept->cells.capacity() > (1u << 16) || kept->edges.capacity() > (1u << 17)) *kept = Scratch{};
        }
    } busy{&kept_busy, kept_busy, &sc};
    kept_busy = true;
    auto& edges = sc.edges;
    edges.clear();
    for (const auto& pl : polys)
        for (std::size_t i = 0; i + 1 < pl.size(); ++i) {
            const Vec2 a = pl[i], b = pl[i + 1];
            if (a.y == b.y) continue;  // never crosses: (sy >= a.y) == (sy >= b.y)
            if (a.y != a.y || b.y != b.y) continue;  // no defined crossing
            edges.push_back({a, b.x - a.x, b.y - a.y, std::min(a.y, b.y), std::max(a.y, b.y), b.y > a.y ? 1 : -1});
        }
    std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.ymin < r.ymin; });
    std::size_t next_edge = 0;
    auto& active = sc.active;
    auto& cells = sc.cells;  // kept zero outside the columns a row touched
    auto& qs = sc.qs;
    auto& spans = sc.spans;
    auto& full = sc.full;
    auto& next_full = sc.next_full;
    auto& touched = sc.touched;
    auto& runs = sc.runs;
    active.clear();
    cells.assign(ncols, 0.0f);
    qs.resize(ncols);

    // One column of a span, as the coverage accumulation computes it.
    // (A span's ends are never NaN: fmin_nan and fmax_nan are the plain comparisons here.)
    auto add_col = [&](std::int64_t c, float xa, float xb) {
        const float fc = static_cast<float>(c + col0), fc1 = fc + 1.0f;
        const float right = fc1 < xb ? fc1 : xb, left = xa < fc ? fc : xa;
        cells[static_cast<std::size_t>(c)] += num::clampf(right - left, 0.0f, 1.0f) * 0.25f;
    };

    bool hull_only = false;
    const bool bounds_plain = X0 == X0 && X1 == X1;
    for (; static_cast<float>(row) < Y1 && row < row_end; ++row) {
        float sy4[4];
        for (int p = 0; p < 4; ++p) sy4[p] = static_cast<float>(row) + (static_cast<float>(p) + 0.5f) * 0.25f;
        // 1. The spans of the four sub-scanlines.
        bool all_four = true;
        // The same edges on all four sub-scanlines (none began or ended inside the row).
        bool steady = true;
        for (int p = 0; p < 4; ++p) {
            spans[p].clear();
            const float sy = static_cast<float>(row) + (static_cast<float>(p) + 0.5f) * 0.25f;
            if (!(sy >= Y0 && sy < Y1)) {
                all_four = false;
                continue;
            }
            while (next_edge < edges.size() && edges[next_edge].ymin <= sy) {
                if (p > 0) steady = false;
                const Edge& e = edges[next_edge++];
                active.push_back({{}, e.a.x, e.a.y, e.dx, e.dy, e.ymax, 0.0f, 0, std::numeric_limits<std::int32_t>::min(),
                                  e.dir});
            }
            // One pass: edges that ended are dropped, each crossing taken, and the edge put in
            // its place among those before it (an insertion sort: the edges stay ordered by their
            // last crossing, so from one sub-scanline to the next it has little to move; it is
            // stable, and the order of equal x values does not change the spans).
            std::size_t live = 0;
            for (std::size_t i = 0; i < active.size(); ++i) {
                if (!(sy < active[i].ymax)) continue;
                Active& cur = active[i];  // ymin <= sy < ymax: it crosses
                if (cur.row != row) crossings4(cur, row, sy4);
                cur.x = cur.x4[p];
                cur.key = num::total_order_key(cur.x);
                std::size_t j = live;
                if (j > 0 && active[j - 1].key > cur.key) {
                    const Active e = cur;
                    do {
                        active[j] = active[j - 1];
                        --j;
                    } while (j > 0 && active[j - 1].key > e.key);
                    active[j] = e;
                } else if (j != i) {
                    active[j] = cur;
                }
                ++live;
            }
            if (p > 0 && live != active.size()) steady = false;
            active.resize(live);
            auto span = [&](float xa, float xb) {
                if (bounds_plain) {  // fmax_nan / fmin_nan against a bound that is not NaN
                    xa = !(xa >= X0) ? X0 : xa;
                    xb = !(xb <= X1) ? X1 : xb;
                } else {
                    xa = num::fmax_nan(xa, X0);
                    xb = num::fmin_nan(xb, X1);
                }
                if (!(xa < xb)) return;
                // Spans overlap or go back only where crossings were NaN.
                if (!spans[p].empty() && xa < spans[p].back().xb) hull_only = true;
                spans[p].push_back({xa, xb, static_cast<std::int64_t>(ci(std::floor(xa))) - col0,
                                    static_cast<std::int64_t>(ci(std::ceil(xb) - 1.0f)) - col0});
            };
            if (even_odd) {
                for (std::size_t i = 0; i + 1 < active.size(); i += 2) span(active[i].x, active[i + 1].x);
            } else {
                int w = 0;
                float start = 0;
                for (const Active& e : active) {
                    if (w == 0) start = e.x;
                    w += e.dir;
                    if (w == 0) span(start, e.x);
                }
            }
        }
        // 2. Columns whole on all four sub-scanlines sum to exactly 1: coverage 255 without adding.
        full.clear();
        if (all_four) {
            for (const Sp& sp : spans[0])
                if (sp.first + 1 < sp.last) full.push_back({sp.first + 1, sp.last});
            for (int p = 1; p < 4 && !full.empty(); ++p) {
                next_full.clear();
                std::size_t i = 0;
                for (const Sp& sp : spans[p]) {
                    if (!(sp.first + 1 < sp.last)) continue;
                    const Range r{sp.first + 1, sp.last};
                    while (i < full.size() && full[i].b <= r.a) ++i;
                    for (std::size_t k = i; k < full.size() && full[k].a < r.b; ++k) {
                        const std::int64_t a = std::max(full[k].a, r.a), b = std::min(full[k].b, r.b);
                        if (a < b) next_full.push_back({a, b});
                    }
                }
                std::swap(full, next_full);
            }
        }
        // 3. Everything else is accumulated column by column, sub-scanline by sub-scanline.
        for (int p = 0; p < 4; ++p) {
            std::size_t fi = 0;
            for (const Sp& sp : spans[p]) {
                if (!(sp.first + 1 < sp.last)) {
                    for (std::int64_t c = sp.first; c <= std::max(sp.last, sp.first); ++c) add_col(c, sp.xa, sp.xb);
                    continue;
                }
                add_col(sp.first, sp.xa, sp.xb);
                std::int64_t c = sp.first + 1;
                while (fi < full.size() && full[fi].b <= c) ++fi;
                while (c < sp.last) {
                    const std::int64_t stop = (fi < full.size() && full[fi].a < sp.last) ? full[fi].a : sp.last;
                    for (; c < stop; ++c) cells[static_cast<std::size_t>(c)] += 0.25f;
                    if (fi < full.size() && full[fi].a < sp.last) {
                        c = std::max(c, full[fi].b);
                        ++fi;
                    }
                }
                add_col(sp.last, sp.xa, sp.xb);
            }
        }
        // 4. The columns the spans reached, in order: the gaps between them stayed 0 and give
        // no run. Once a row's spans overlapped (NaN crossings), its full ranges may have left
        // cells behind: from then on the whole stretch from the leftmost to the rightmost column
        // is taken, which clears them.
        touched.clear();
        if (hull_only) {
            std::int64_t lo = static_cast<std::int64_t>(ncols), hi = 0;
            for (int p = 0; p < 4; ++p)
                for (const Sp& sp : spans[p]) {
                    lo = std::min(lo, sp.first);
                    hi = std::max(hi, sp.last + 1);
                }
            lo = std::max<std::int64_t>(lo, 0);
            hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(ncols));
            if (lo < hi) touched.push_back({lo, hi});
        } else {
            // A merge of the four lists by first column (the end of a list reads as the largest).
            constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
            const Sp* at[4];
            const Sp* ends[4];
            std::int64_t head[4];
            for (int p = 0; p < 4; ++p) {
                at[p] = spans[p].data();
                ends[p] = at[p] + spans[p].size();
                head[p] = at[p] < ends[p] ? at[p]->first : kEnd;
            }
            for (;;) {
                int best = 0;
                std::int64_t m = head[0];
                for (int p = 1; p < 4; ++p)
                    if (head[p] < m) {
                        m = head[p];
                        best = p;
                    }
                if (m == kEnd) break;
                const Sp& sp = *at[best]++;
                head[best] = at[best] < ends[best] ? at[best]->first : kEnd;
                const std::int64_t a = std::max<std::int64_t>(sp.first, 0);
                const std::int64_t b = std::min<std::int64_t>(std::max(sp.last, sp.first) + 1, static_cast<std::int64_t>(ncols));
                if (a >= b) continue;
                if (!touched.empty() && a <= touched.back().b)
                    touched.back().b = std::max(touched.back().b, b);
                else
                    touched.push_back({a, b});
            }
        }
        if (touched.empty()) continue;
        // 5. Runs of equal coverage.
        runs.clear();
        std::int64_t run_start = 0;
        std::uint32_t run_q = 0;
        bool open = false;
        auto emit = [&](std::int64_t end) {
            if (open && run_q != 0)
                runs.push_back({col0 + static_cast<std::int32_t>(run_start), col0 + static_cast<std::int32_t>(end),
                                static_cast<std::uint8_t>(run_q)});
        };
        auto push = [&](std::int64_t c, std::uint32_t q) {
            if (open && q == run_q) return;
            emit(c);
            run_q = q;
            run_start = c;
            open = true;
        };
        std::size_t fi = 0;
        for (const Range& t : touched) {
            const std::int64_t hi = t.b;
            for (std::int64_t c = t.a; c < hi;) {
                while (fi < full.size() && full[fi].b <= c) ++fi;
                if (fi < full.size() && full[fi].a <= c) {
                    push(c, 255);
                    c = full[fi].b;
                    continue;
                }
                const std::int64_t stop = fi < full.size() ? std::min(full[fi].a, hi) : hi;
                if (stop - c < 8) {  // the columns of an edge (most stretches): one by one
                    for (; c < stop; ++c) {
                        float& v = cells[static_cast<std::size_t>(c)];
                        push(c, quantise(v));
                        v = 0.0f;
                    }
                    continue;
                }
                const auto from = static_cast<std::size_t>(c), count = static_cast<std::size_t>(stop - c);
                quantise_block(cells.data() + from, qs.data() + from, count);
                while (c < stop) {  // a stretch of one value at a time
                    const std::uint8_t q = qs[static_cast<std::size_t>(c)];
                    const std::int64_t e = same_until(qs.data(), c + 1, stop, q);
                    push(c, q);
                    c = e;
                }
            }
            emit(hi);  // a gap of zeros follows
            open = false;
        }
        if (!runs.empty()) out(ctx, row, runs);
        // 6. While only vertical edges cross and none begins or ends, every following row has
        // the very same crossings, so the same runs: they are handed on again without being
        // worked out (the sides of rectangles and of rounded shapes between their corners).
        if (!all_four || !steady || runs.empty()) continue;
        float ends = Y1;
        bool vertical = true;
        for (const Active& e : active) {
            if (e.dx != 0.0f) {
                vertical = false;
                break;
            }
            ends = std::min(ends, e.ymax);
        }
        if (!vertical) continue;
        if (next_edge < edges.size()) ends = std::min(ends, edges[next_edge].ymin);
        // Row r is the same while its last sub-scanline still lies below every end (an edge
        // begins where ymin <= sy, ends where sy >= ymax, and rows stop at Y1).
        while (row < std::numeric_limits<std::int32_t>::max() && row + 1 < row_end &&
               static_cast<float>(row + 1) + (3.0f + 0.5f) * 0.25f < ends) {
            ++row;
            out(ctx, row, runs);
        }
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
