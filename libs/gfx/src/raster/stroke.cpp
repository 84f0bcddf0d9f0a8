/*
 * Turns polylines into closed polygons that together cover a stroke: one rectangle per segment,
 * plus discs or corner wedges. stroke_polyline handles one line and appends to an output list;
 * stroke_polylines passes it whole lines, while stroke_dashed first cuts each line into dashes and
 * passes it those. The polygons overlap instead of forming one outline, so they share one winding
 * sense, which keeps them from cancelling under a nonzero fill. The last two functions choose a
 * step count for a corner and build the outline of a rounded rectangle.
 */
#include <cmath>

#include "gfx/numeric.hpp"
#include "gfx/raster/raster.hpp"

namespace gfx::raster {

namespace {

Vec2 add(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 sub(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 mul(Vec2 a, float k) { return {a.x * k, a.y * k}; }

struct Entry {
    Vec2 a, b, d;
};

// Expects a closed wedge, so w must not be empty. Left and right turns would give wedges of
// opposite winding; reversing those with a positive sum matches them to the segment rectangles,
// whose sum is negative.
void push_wedge(Polylines& out, Polyline w) {
    // The distinct corners are all but the repeated last point.
    if (shoelace(std::span<const Vec2>(w.data(), w.size() - 1)) > 0.0f) {
        Polyline r(w.rbegin(), w.rend());
        w = std::move(r);
    }
    out.push_back(std::move(w));
}

}  // namespace

// Twice the signed area, with the last point joined back to the first. The corners (0,1), (10,1),
// (10,-1), (0,-1) add up to -40 for an area of 20. An empty span gives 0.
float shoelace(std::span<const Vec2> pts) noexcept {
    float s = 0;
    const std::size_t n = pts.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Vec2 a = pts[i], b = pts[(i + 1) % n];
        s += a.x * b.y - b.x * a.y;
    }
    return s;
}

std::optional<Vec2> segment_direction(Vec2 a, Vec2 b) noexcept {
    const Vec2 d = sub(b, a);
    const float len = std::sqrt(d.x * d.x + d.y * d.y);
    // The negated comparison turns away a NaN length along with a tiny one, before the division.
    if (!(len >= 1e-6f)) return std::nullopt;
    return Vec2{d.x / len, d.y / len};
}

// Result i belongs to the segment that starts at point i; segments without a direction stay in as
// nullopt to keep that match. The modulo leads the last segment of a closed line back to point 0.
std::vector<std::optional<Vec2>> segment_directions(std::span<const Vec2> points, std::size_t distinct,
                                                    std::size_t segments) {
    std::vector<std::optional<Vec2>> out;
    out.reserve(segments);
    for (std::size_t i = 0; i < segments; ++i) out.push_back(segment_direction(points[i], points[(i + 1) % distinct]));
    return out;
}

void stroke_polyline(std::span<const Vec2> pts, float half, LineCap cap, Polylines& out) {
    const std::size_t n = pts.size();
    // A line is closed when its last point repeats the first. A square given as 5 points has m = 4
    // and 4 segments; an open line of 5 points also has 4 segments, but two ends to cap.
    const bool closed =
        n >= 3 && std::fabs(pts[0].x - pts[n - 1].x) < 1e-6f && std::fabs(pts[0].y - pts[n - 1].y) < 1e-6f;
    const std::size_t m = closed ? n - 1 : n;
    const std::size_t segs = closed ? m : (n < 2 ? 0 : n - 1);
    const auto dirs = segment_directions(pts, m == 0 ? 1 : m, segs);
    std::vector<Entry> entries;
    entries.reserve(segs);
    for (std::size_t i = 0; i < segs; ++i)
        if (dirs[i]) entries.push_back({pts[i], pts[(i + 1) % m], *dirs[i]});
    // A single point, or points that all coincide, draw nothing, even with round caps.
    if (entries.empty()) return;

    const float e = cap == LineCap::Square ? half : 0.0f;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const Entry& en = entries[j];
        const float es = (!closed && j == 0) ? e : 0.0f;
        const float ee = (!closed && j + 1 == entries.size()) ? e : 0.0f;
        const Vec2 a = sub(en.a, mul(en.d, es)), b = add(en.b, mul(en.d, ee));
        const Vec2 nn{-en.d.y * half, en.d.x * half};
        out.push_back({add(a, nn), add(b, nn), sub(b, nn), sub(a, nn), add(a, nn)});
    }

    // Discs go on inner points as well as ends, so they round the joints too and the wedges below
    // are skipped. The minus sign on the sine gives them the same winding as the rectangles.
    if (cap == LineCap::Round) {
        for (const Vec2& p : pts) {
            Polyline disc;
            disc.reserve(17);
            for (int k = 0; k <= 16; ++k) {
                const float ang = static_cast<float>(k) * 0.0625f * 6.2831855f;
                disc.push_back({p.x + std::cos(ang) * half, p.y - std::sin(ang) * half});
            }
            out.push_back(std::move(disc));
        }
        return;
    }

    auto join = [&](const Entry& A, const Entry& B) {
        const Vec2 dA = A.d, dB = B.d, p = B.a;
        // The cross product is the sine of the turn, so this skips lines that go almost straight
        // on and also those that double back.
        if (std::fabs(dA.x * dB.y - dA.y * dB.x) < 0.001f) return;
        const Vec2 nA{-dA.y, dA.x}, nB{-dB.y, dB.x};
        const Vec2 s = add(nA, nB);
        const float s2 = s.x * s.x + s.y * s.y;
        if (s2 < 1e-6f) return;
        const float sl = std::sqrt(s2);
        // c is the cosine of half the turn, and half / c the distance from p to the miter tip. For
        // a right angle, dA = (1,0) and dB = (0,1) give s = (-1,1), c = 0.707 and L = 1.414 *
        // half.
        const float c = num::fmax_nan((s.y * dA.x - s.x * dA.y) / sl, 1e-6f);
        const float L = half / c;
        const Vec2 u{s.x / sl, s.y / sl};
        // Wedges go on both sides of p, so there is no need to work out which side is the outer
        // one. Past the limit the tip is left off and a flat triangle remains.
        if (L <= MITER_LIMIT * half) {
            push_wedge(out, {add(p, mul(nA, half)), add(p, mul(u, L)), add(p, mul(nB, half)), p, add(p, mul(nA, half))});
            push_wedge(out, {sub(p, mul(nA, half)), sub(p, mul(u, L)), sub(p, mul(nB, half)), p, sub(p, mul(nA, half))});
        } else {
            push_wedge(out, {add(p, mul(nA, half)), add(p, mul(nB, half)), p, add(p, mul(nA, half))});
            push_wedge(out, {sub(p, mul(nA, half)), sub(p, mul(nB, half)), p, sub(p, mul(nA, half))});
        }
    };
    for (std::size_t j = 0; j + 1 < entries.size(); ++j) join(entries[j], entries[j + 1]);
    // The seam of a closed line needs its own join; with a single entry the segment would be
    // joined to itself.
    if (closed && entries.size() >= 2) join(entries.back(), entries.front());
}

Polylines stroke_polylines(const Polylines& polylines, float width) {
    const float half = num::fmax_nan(width, 0.01f) * 0.5f;
    Polylines out;
    for (const auto& pl : polylines) stroke_polyline(pl, half, LineCap::Square, out);
    return out;
}

Polylines stroke_dashed(const Polylines& polylines, float width, LineCap cap, std::span<const float> dash,
                        float dash_offset) {
    width = num::fmax_nan(width, 0.01f);
    const float half = width * 0.5f;
    Polylines out;
    float raw = 0;
    for (float d : dash) raw += d;
    // A pattern whose total is not positive, or is NaN, cannot advance along a line, so the lines
    // are stroked solid.
    if (dash.empty() || !(raw > 0.0f)) {
        for (const auto& pl : polylines) stroke_polyline(pl, half, cap, out);
        return out;
    }
    std::vector<float> lens;
    lens.reserve(dash.size());
    float period = 0;
    for (float d : dash) {
        lens.push_back(num::fmax_nan(d, 1e-6f));
        period += lens.back();
    }
    // An odd list swaps its on and off roles on each pass, so the pattern repeats only after two:
    // {3} means 3 on, 3 off, with period 6.
    if (dash.size() % 2 == 1) period *= 2.0f;
    const std::size_t nd = lens.size();
    float phase = dash_offset - period * std::trunc(dash_offset / period);
    // With dash {4,2} and offset -1, phase becomes -1 + 6 = 5. The walk below then uses up the 4,
    // flips to off, and leaves 1 unit of the gap.
    if (phase < 0) phase += std::fabs(period);

    // Start state, the same for every polyline.
    std::size_t idx0 = 0;
    bool on0 = true;
    float rem0 = lens[0];
    if (lens[0] <= phase) {
        float ph = phase;
        std::size_t guard = 0;
        while (true) {
            ph -= lens[idx0];
            idx0 = (idx0 + 1) % nd;
            on0 = !on0;
            if (lens[idx0] > ph || ++guard > 1000000) break;
        }
        rem0 = lens[idx0] - ph;
    } else {
        rem0 = lens[0] - phase;
    }

    // Cutting stops after this many dash ends in one call, and what is left is stroked solid: a
    // line millions of dashes long would otherwise make millions of polygons, and once a segment is
    // about 2^24 dashes long, taking one dash off its float length no longer shortens it.
    constexpr std::size_t kMaxDashCuts = std::size_t{1} << 20;
    std::size_t cuts = 0;
    bool solid = false;

    for (const auto& pl : polylines) {
        if (pl.size() < 2) continue;
        if (solid) {
            stroke_polyline(pl, half, cap, out);
            continue;
        }
        std::size_t idx = idx0;
        bool on = on0;
        float remaining = rem0;
        Polyline piece;
        bool have = false;
        if (on) {
            piece.push_back(pl[0]);
            have = true;
        }
        auto finish = [&] {
            if (have && piece.size() >= 2) stroke_polyline(piece, half, cap, out);
            piece.clear();
            have = false;
        };
        for (std::size_t i = 0; i + 1 < pl.size(); ++i) {
            const Vec2 nxt = pl[i + 1];
            Vec2 cur = pl[i];
            float rest = std::sqrt((nxt.x - cur.x) * (nxt.x - cur.x) + (nxt.y - cur.y) * (nxt.y - cur.y));
            // Strictly less, so rest is above zero in the division. With {4,2} on a 10-unit
            // segment the cuts fall at 4 and 6; the next dash ends on the vertex with remaining 0,
            // and the following segment makes that cut at its start.
            while (!solid && remaining < rest) {
                if (++cuts > kMaxDashCuts) {
                    solid = true;
                    // In a gap, the solid remainder starts at the current position; in a dash, the
                    // open piece simply runs on.
                    if (!on) {
                        piece.clear();
                        piece.push_back(cur);
                        have = true;
                        on = true;
                    }
                    break;
                }
                const float k = remaining / rest;
                const Vec2 q{cur.x + k * (nxt.x - cur.x), cur.y + k * (nxt.y - cur.y)};
                if (on) {
                    piece.push_back(q);
                    finish();
                } else {
                    piece.clear();
                    piece.push_back(q);
                    have = true;
                }
                on = !on;
                idx = (idx + 1) % nd;
                rest -= remaining;
                cur = q;
                remaining = lens[idx];
            }
            if (on) piece.push_back(nxt);
            remaining -= rest;
        }
        finish();
    }
    return out;
}

// Grows with the square root of the radius: r = 10 gives ceil(2.04 * 1.571) = 4. The clamp caps it
// at 24 from a radius of about 515.
std::uint32_t corner_segments(float r) noexcept {
    auto n = num::sat_cast<std::uint32_t>(std::ceil(std::sqrt(r / 2.4f) * 1.5707964f));
    return std::clamp<std::uint32_t>(n, 2, 24);
}

Polylines rounded_rect_polylines(Bounds b, float r) {
    using scene::PathEl;
    // Each axis is limited on its own, so a radius of 5 on a 20 by 4 box gives rx = 5, ry = 2 and
    // an elliptical corner.
    const float rx = num::clampf(r, 0.0f, b.w / 2), ry = num::clampf(r, 0.0f, b.h / 2);
    if (!(rx > 0.0f) || !(ry > 0.0f))
        return scene::resolve::flatten_path(scene::resolve::rect_path(b), scene::Affine::identity(), 0.3f);
    // Handle length, as a share of the radius, with which one cubic closely follows a quarter
    // circle.
    const float k = 0.5522848f;
    const float x = b.x, y = b.y, w = b.w, h = b.h;
    scene::PathEls els{
        PathEl::move_to({x + rx, y}),
        PathEl::line_to({x + w - rx, y}),
        PathEl::cubic_to({x + w - rx + k * rx, y}, {x + w, y + ry - k * ry}, {x + w, y + ry}),
        PathEl::line_to({x + w, y + h - ry}),
        PathEl::cubic_to({x + w, y + h - ry + k * ry}, {x + w - rx + k * rx, y + h}, {x + w - rx, y + h}),
        PathEl::line_to({x + rx, y + h}),
        PathEl::cubic_to({x + rx - k * rx, y + h}, {x, y + h - ry + k * ry}, {x, y + h - ry}),
        PathEl::line_to({x, y + ry}),
        PathEl::cubic_to({x, y + ry - k * ry}, {x + rx - k * rx, y}, {x + rx, y}),
        PathEl::close(),
    };
    return scene::resolve::flatten_path(els, scene::Affine::identity(), 0.3f);
}

}  // namespace gfx::raster
