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
    std::uint32_t index;  // in the order the polylines list the edges
};
// An edge crossing the current sub-scanline. The active edges are held by value, so the
// passes over them read one array front to back.
struct Active {
    float x4[4];  // crossings of the four sub-scanlines of `row`
    float ax, ay, dx, dy;
    float ymax;
    float x;  // crossing of the current sub-scanline
    std::int32_t row;
    std::int64_t key;  // x in total order, then the edge's index
    std::uint32_t index;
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
};
struct Scratch {
    std::vector<Edge> edges;
    std::vector<Active> active;
    // Per column of the polygons' box; zero again once a row is handed on.
    std::vector<float> area;          // the share of each span end in its own column, whole pixels
    std::vector<std::int32_t> cover;  // spans opened (+1) and closed (-1) in the column, for those right of it
    std::vector<std::uint64_t> marks;  // the columns holding span ends, a bit each
    std::vector<std::uint8_t> qs;
    std::vector<Sp> spans[4];
    std::vector<CoverageRun> runs;
};
// A row's runs: consecutive columns of one coverage merged, coverage 0 giving none. Written
// into room made beforehand: at most one run per column given a value of its own, and one
// per stretch between them.
struct RowRuns {
    CoverageRun* out;
    std::int64_t col0;
    std::int64_t start = 0;
    std::uint32_t q = 0;  // of the open run; 0: none open
    // Columns from c (relative to col0) on have coverage v, until the next call.
    void push(std::int64_t c, std::uint32_t v) {
        if (v == q) return;
        close(c);
        q = v;
        start = c;
    }
    void close(std::int64_t end) {
        if (q != 0)
            *out++ = {static_cast<std::int32_t>(col0 + start), static_cast<std::int32_t>(col0 + end),
                      static_cast<std::uint8_t>(q)};
        q = 0;
    }
};
// round(clamp(v, 0, 1) * 255), halves away from zero (NaN gives 0). From s = 0.5 on, s + 0.5
// is exact or rounds to at most half past the power of two just above s: its floor holds.
inline std::uint8_t quantise(float v) noexcept {
    v = v > 0.0f ? v : 0.0f;
    v = v < 1.0f ? v : 1.0f;
    const float s = v * 255.0f;
    return s >= 0.5f ? static_cast<std::uint8_t>(static_cast<std::int32_t>(s + 0.5f)) : 0;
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
            if (kept->area.capacity() > (1u << 16) || kept->edges.capacity() > (1u << 17)) *kept = Scratch{};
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
            edges.push_back({a, b.x - a.x, b.y - a.y, std::min(a.y, b.y), std::max(a.y, b.y), b.y > a.y ? 1 : -1,
                             static_cast<std::uint32_t>(edges.size())});
        }
    std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.ymin < r.ymin; });
    std::size_t next_edge = 0;
    auto& active = sc.active;
    auto& area = sc.area;
    auto& cover = sc.cover;
    auto& marks = sc.marks;
    auto& qs = sc.qs;
    auto& spans = sc.spans;
    auto& runs = sc.runs;
    active.clear();
    area.assign(ncols, 0.0f);
    cover.assign(ncols, 0);
    marks.assign(ncols / 64 + 1, 0);
    qs.resize(ncols);

    // A column's coverage is a sum of quarters of the span pieces over it, added sub-scanline
    // by sub-scanline. Outside the columns -4..3 every piece is a difference of two floats of
    // one binade (exact) and every partial sum stays a multiple of the column's ulp within +-8, so
    // the float sum is the exact one, whatever the order of its terms. There a column is
    // computed from the ends of the spans alone: the pieces the ends cut off (`area`) plus a
    // quarter per span still open (`cover`), and the columns between ends come as whole runs
    // of 0, 1/4, ... 4/4. The columns -4..3 (partial sums of finer ulps, which may round) are
    // added piece by piece in the plain order in `low`, as are whole rows whose spans overlap
    // (NaN crossings) and boxes beyond +-2^22, where a column's floats are sparse.
    const bool bounds_plain = X0 == X0 && X1 == X1;
    constexpr std::int32_t kExact = 1 << 22;
    const bool ends_exact = bounds_plain && col0 >= -kExact && col1 <= kExact;
    const std::int64_t low_first = -4 - static_cast<std::int64_t>(col0);  // column -4, relative
    float low[8] = {};
    std::size_t nspans[4];

    // One column of a span, as the plain rule adds it. Span ends are never NaN.
    auto piece = [&](std::int64_t c, float xa, float xb) {
        const float fc = static_cast<float>(c + col0), fc1 = fc + 1.0f;
        const float right = fc1 < xb ? fc1 : xb, left = xa < fc ? fc : xa;
        return num::clampf(right - left, 0.0f, 1.0f) * 0.25f;
    };

    for (; static_cast<float>(row) < Y1 && row < row_end; ++row) {
        float sy4[4];
        for (int p = 0; p < 4; ++p) sy4[p] = static_cast<float>(row) + (static_cast<float>(p) + 0.5f) * 0.25f;
        // 1. The spans of the four sub-scanlines.
        bool overlap = false;
        std::size_t total = 0;
        bool all_four = true;
        // The same edges on all four sub-scanlines (none began or ended inside the row).
        bool steady = true;
        for (int p = 0; p < 4; ++p) {
            nspans[p] = 0;
            const float sy = sy4[p];
            if (!(sy >= Y0 && sy < Y1)) {
                all_four = false;
                continue;
            }
            while (next_edge < edges.size() && edges[next_edge].ymin <= sy) {
                if (p > 0) steady = false;
                const Edge& e = edges[next_edge++];
                active.push_back({{}, e.a.x, e.a.y, e.dx, e.dy, e.ymax, 0.0f, std::numeric_limits<std::int32_t>::min(), 0,
                                  e.index, e.dir});
            }
            // One pass: edges that ended are dropped, each crossing taken, and the edge put in
            // its place among those before it (an insertion sort: the edges stay ordered by their
            // last crossing, so from one sub-scanline to the next it has little to move). Equal
            // crossings (NaN ones among them) keep the order in which the polylines list their
            // edges, as a stable sort of the crossings would: the spans they give do not hang on
            // the rows before.
            Active* act = active.data();
            const std::size_t n = active.size();
            std::size_t live = 0;
            std::int64_t top = std::numeric_limits<std::int64_t>::min();  // the largest key so far
            for (std::size_t i = 0; i < n; ++i) {
                Active& cur = act[i];
                if (!(sy < cur.ymax)) continue;  // ymin <= sy < ymax: it crosses
                if (cur.row != row) crossings4(cur, row, sy4);
                const float x = cur.x4[p];
                const std::int64_t key =
                    static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(num::total_order_key(x))) << 32 |
                                              cur.index);
                cur.x = x;
                cur.key = key;
                if (live > 0 && top > key) {
                    const Active e = cur;
                    std::size_t j = live;
                    do {
                        act[j] = act[j - 1];
                        --j;
                    } while (j > 0 && act[j - 1].key > key);
                    act[j] = e;
                } else {
                    if (live != i) act[live] = cur;
                    top = key;
                }
                ++live;
            }
            if (p > 0 && live != active.size()) steady = false;
            active.resize(live);
            if (spans[p].size() < live) spans[p].resize(live);
            Sp* const first_span = spans[p].data();
            Sp* out_span = first_span;
            float prev_end = -std::numeric_limits<float>::infinity();
            auto span = [&](float xa, float xb) {
                if (bounds_plain) {  // fmax_nan / fmin_nan against a bound that is not NaN
                    xa = !(xa >= X0) ? X0 : xa;
                    xb = !(xb <= X1) ? X1 : xb;
                } else {
                    xa = num::fmax_nan(xa, X0);
                    xb = num::fmin_nan(xb, X1);
                }
                if (!(xa < xb)) return;
                // Crossings in total order give spans apart, except where a NaN crossing,
                // which sorts first or last, closes a span: it reaches the box's edge.
                overlap |= xa < prev_end;
                prev_end = xb;
                *out_span++ = {xa, xb};
            };
            if (even_odd) {
                for (std::size_t i = 0; i + 1 < live; i += 2) span(act[i].x, act[i + 1].x);
            } else {
                int w = 0;
                float start = 0;
                for (std::size_t i = 0; i < live; ++i) {
                    if (w == 0) start = act[i].x;
                    w += act[i].dir;
                    if (w == 0) span(start, act[i].x);
                }
            }
            nspans[p] = static_cast<std::size_t>(out_span - first_span);
            total += nspans[p];
        }
        if (total == 0) continue;
        // Room for the runs: two per column given a value of its own (span ends, low columns).
        if (runs.size() < 4 * total + 18) runs.resize(4 * total + 18);
        RowRuns rr{runs.data(), col0};
        if (ends_exact && !overlap) {
            // 2. The span ends into their columns, and the low columns piece by piece.
            // X0 <= xa < xb <= X1 within +-2^22: both ends' columns lie in the box, as integers.
            float* const ar = area.data();
            std::int32_t* const cv = cover.data();
            std::uint64_t* const mk = marks.data();
            std::int64_t lo = static_cast<std::int64_t>(ncols), hi = -1;
            for (int p = 0; p < 4; ++p) {
                const std::size_t count = nspans[p];
                if (count == 0) continue;
                const Sp* const sps = spans[p].data();
                for (std::size_t i = 0; i < count; ++i) {
                    const float xa = sps[i].xa, xb = sps[i].xb;
                    const float ffa = std::floor(xa), ffb = std::ceil(xb) - 1.0f;
                    const auto fa = static_cast<std::int32_t>(ffa), fb = static_cast<std::int32_t>(ffb);
                    const auto a = static_cast<std::size_t>(fa - col0), b = static_cast<std::size_t>(fb - col0);
                    ar[a] += (ffa + 1.0f) - xa;
                    cv[a] += 1;
                    mk[a >> 6] |= std::uint64_t{1} << (a & 63);
                    ar[b] += xb - (ffb + 1.0f);
                    cv[b] -= 1;
                    mk[b >> 6] |= std::uint64_t{1} << (b & 63);
                    if (fa < 4 && fb >= -4) [[unlikely]] {
                        const std::int64_t from = std::max(static_cast<std::int64_t>(a), low_first),
                                           to = std::min(static_cast<std::int64_t>(b), low_first + 7);
                        for (std::int64_t c = from; c <= to; ++c) {
                            low[c - low_first] += piece(c, xa, xb);
                            mk[static_cast<std::size_t>(c) >> 6] |= std::uint64_t{1} << (static_cast<std::size_t>(c) & 63);
                        }
                    }
                }
                lo = std::min(lo, static_cast<std::int64_t>(std::floor(sps[0].xa)) - col0);
                hi = std::max(hi, static_cast<std::int64_t>(std::ceil(sps[count - 1].xb) - 1.0f) - col0);
            }
            // 3. Columns in order: each marked one from its ends (and zeroed), those between
            // from the spans open over them.
            std::int32_t open = 0;
            std::int64_t next = 0;  // the first column not yet given
            for (std::size_t w = static_cast<std::size_t>(lo) >> 6, wend = static_cast<std::size_t>(hi) >> 6; w <= wend;
                 ++w) {
                std::uint64_t bits = mk[w];
                if (!bits) continue;
                mk[w] = 0;
                do {
                    const auto c = static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
                    bits &= bits - 1;
                    if (c > next) rr.push(next, quantise(static_cast<float>(open) * 0.25f));
                    float& a = ar[c];
                    float v = (static_cast<float>(open) + a) * 0.25f;
                    if (static_cast<std::uint64_t>(c - low_first) < 8) [[unlikely]] {
                        float& l = low[c - low_first];
                        v = l;
                        l = 0.0f;
                    }
                    rr.push(c, quantise(v));
                    a = 0.0f;
                    open += cv[c];
                    cv[c] = 0;
                    next = c + 1;
                } while (bits);
            }
            rr.close(next);  // every span closed: nothing open beyond the last end
        } else {
            // 2'. The plain rule: each span's columns added in order, then every column from
            // the leftmost to the rightmost rounded (and zeroed).
            std::int64_t lo = static_cast<std::int64_t>(ncols), hi = -1;
            for (int p = 0; p < 4; ++p)
                for (std::size_t i = 0; i < nspans[p]; ++i) {
                    const Sp& sp = spans[p][i];
                    const std::int64_t first = ci(std::floor(sp.xa));
                    const std::int64_t last = std::max<std::int64_t>(ci(std::ceil(sp.xb) - 1.0f), first);
                    // Beyond a NaN bound of the box a span is not cut: only the box's columns count.
                    const std::int64_t a = std::max<std::int64_t>(first - col0, 0);
                    const std::int64_t b = std::min<std::int64_t>(last - col0, static_cast<std::int64_t>(ncols) - 1);
                    for (std::int64_t c = a; c <= b; ++c) area[static_cast<std::size_t>(c)] += piece(c, sp.xa, sp.xb);
                    if (a <= b) {
                        lo = std::min(lo, a);
                        hi = std::max(hi, b);
                    }
                }
            if (hi < 0) continue;
            if (runs.size() < static_cast<std::size_t>(hi - lo + 2)) {
                runs.resize(static_cast<std::size_t>(hi - lo + 2));
                rr.out = runs.data();
            }
            const auto from = static_cast<std::size_t>(lo), count = static_cast<std::size_t>(hi - lo + 1);
            quantise_block(area.data() + from, qs.data() + from, count);
            for (std::int64_t c = lo; c <= hi;) {
                const std::uint8_t q = qs[static_cast<std::size_t>(c)];
                const std::int64_t e = same_until(qs.data(), c + 1, hi + 1, q);
                rr.push(c, q);
                c = e;
            }
            rr.close(hi + 1);
        }
        const auto nruns = static_cast<std::size_t>(rr.out - runs.data());
        if (nruns == 0) continue;
        const std::span<const CoverageRun> row_runs(runs.data(), nruns);
        out(ctx, row, row_runs);
        // 6. While only vertical edges cross and none begins or ends, every following row has
        // the very same crossings, so the same runs: they are handed on again without being
        // worked out (the sides of rectangles and of rounded shapes between their corners).
        if (!all_four || !steady) continue;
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
            out(ctx, row, row_runs);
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
