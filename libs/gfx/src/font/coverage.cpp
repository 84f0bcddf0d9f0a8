#include "coverage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gfx::font::detail {

// With SSE4.1 a floor or ceil is one instruction (the base set spells it in several); the
// arithmetic is the same, so are the results. Clones are chosen by an ifunc resolver, which runs
// before ThreadSanitizer's runtime is up: sanitizer builds keep the plain version. Clang (the fuzz
// build) leaves cloned member functions without their plain symbol, so it keeps it too.
#if defined(__SANITIZE_THREAD__) || defined(__clang__)
#define GFX_COVERAGE_CLONES
#else
#define GFX_COVERAGE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

GFX_COVERAGE_CLONES void Coverage::line(Pt p0, Pt p1) {
    // Points are kept inside the buffer's columns so that no write can leave it.
    const float fw = static_cast<float>(w_);
    p0.x = std::clamp(p0.x, 0.0f, fw);
    p1.x = std::clamp(p1.x, 0.0f, fw);
    if (!(p0.y != p1.y) || !std::isfinite(p0.y) || !std::isfinite(p1.y)) return;
    float dir = 1.0f;
    if (p0.y > p1.y) {
        std::swap(p0, p1);
        dir = -1.0f;
    }
    const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
    float x = p0.x;
    if (p0.y < 0.0f) x -= p0.y * dxdy;
    const auto fh = static_cast<float>(h_);
    const auto y_start = static_cast<std::int64_t>(std::max(0.0f, std::floor(p0.y)));
    const auto y_end = static_cast<std::int64_t>(std::min(fh, std::ceil(p1.y)));
    float* a = acc_.data();
    const auto w = static_cast<std::int64_t>(w_);
    if (dxdy == 0.0f) {
        // Vertical: every row splits its area between the same two cells, in the same proportion
        // (the general loop below computes the same numbers row by row).
        const float x0floor = std::floor(x);
        const auto x0i = static_cast<std::int64_t>(x0floor);
        const float xmf = 0.5f * (x + x) - x0floor;
        for (std::int64_t y = y_start; y < y_end; ++y) {
            const float fy = static_cast<float>(y);
            const float d = (std::min(fy + 1.0f, p1.y) - std::max(fy, p0.y)) * dir;
            a[y * w + x0i] += d - d * xmf;
            a[y * w + x0i + 1] += d * xmf;
        }
        return;
    }
    for (std::int64_t y = y_start; y < y_end; ++y) {
        const std::int64_t ls = y * w;
        const float fy = static_cast<float>(y);
        const float dy = std::min(fy + 1.0f, p1.y) - std::max(fy, p0.y);
        const float xnext = std::clamp(x + dxdy * dy, 0.0f, fw);
        const float d = dy * dir;
        const float x0 = std::min(x, xnext), x1 = std::max(x, xnext);
        const float x0floor = std::floor(x0);
        const auto x0i = static_cast<std::int64_t>(x0floor);
        const float x1ceil = std::ceil(x1);
        const auto x1i = static_cast<std::int64_t>(x1ceil);
        if (x1i <= x0i + 1) {
            const float xmf = 0.5f * (x + xnext) - x0floor;
            a[ls + x0i] += d - d * xmf;
            a[ls + x0i + 1] += d * xmf;
        } else {
            const float s = 1.0f / (x1 - x0);
            const float x0f = x0 - x0floor;
            const float a0 = 0.5f * s * (1.0f - x0f) * (1.0f - x0f);
            const float x1f = x1 - x1ceil + 1.0f;
            const float am = 0.5f * s * x1f * x1f;
            a[ls + x0i] += d * a0;
            if (x1i == x0i + 2) {
                a[ls + x0i + 1] += d * (1.0f - a0 - am);
            } else {
                const float a1 = s * (1.5f - x0f);
                a[ls + x0i + 1] += d * (a1 - a0);
                for (std::int64_t xi = x0i + 2; xi < x1i - 1; ++xi) a[ls + xi] += d * s;
                const float a2 = a1 + static_cast<float>(x1i - x0i - 3) * s;
                a[ls + x1i - 1] += d * (1.0f - a2 - am);
            }
            a[ls + x1i] += d * am;
        }
        x = xnext;
    }
}

namespace {

Pt lerp(Pt a, Pt b, float t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }
Pt mid(Pt a, Pt b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

}  // namespace

// Quadratic curves: 2^k chords, k the fewest halvings that bring the control point's deviation
// |p0 - 2 p1 + p2| to a quarter pixel (it quarters with each halving). The same flatness as
// FreeType's smooth raster, so the two agree to a level or two.
void Coverage::quad(Pt p0, Pt p1, Pt p2) {
    float dev = std::max(std::fabs(p0.x - 2 * p1.x + p2.x), std::fabs(p0.y - 2 * p1.y + p2.y));
    int n = 1;
    while (dev > 0.25f && n < 1024) {
        dev *= 0.25f;
        n *= 2;
    }
    Pt prev = p0;
    for (int i = 1; i <= n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(n);
        const Pt next = i == n ? p2 : lerp(lerp(p0, p1, t), lerp(p1, p2, t), t);
        line(prev, next);
        prev = next;
    }
}

// Cubic curves: halved until both control points lie within half a pixel of the chord's
// trisection points.
void Coverage::cubic(Pt p0, Pt p1, Pt p2, Pt p3) {
    struct Arc {
        Pt a, b, c, d;
        int depth;
    };
    Arc stack[32];
    int top = 0;
    stack[top++] = {p0, p1, p2, p3, 0};
    while (top > 0) {
        const Arc arc = stack[--top];
        const bool flat = std::fabs(2 * arc.a.x - 3 * arc.b.x + arc.d.x) <= 0.5f &&
                          std::fabs(2 * arc.a.y - 3 * arc.b.y + arc.d.y) <= 0.5f &&
                          std::fabs(arc.a.x - 3 * arc.c.x + 2 * arc.d.x) <= 0.5f &&
                          std::fabs(arc.a.y - 3 * arc.c.y + 2 * arc.d.y) <= 0.5f;
        if (flat || arc.depth >= 16 || top >= 30) {
            line(arc.a, arc.d);
            continue;
        }
        const Pt ab = mid(arc.a, arc.b), bc = mid(arc.b, arc.c), cd = mid(arc.c, arc.d);
        const Pt abc = mid(ab, bc), bcd = mid(bc, cd), m = mid(abc, bcd);
        // The first half is drawn first: push it last.
        stack[top++] = {m, bcd, cd, arc.d, arc.depth + 1};
        stack[top++] = {arc.a, ab, abc, m, arc.depth + 1};
    }
}

namespace {

// round(min(|sum|, 1) × 255), half away from zero, spelled with a truncation and an exact
// remainder and no branches: std::round is a library call on the base instruction set.
inline std::uint8_t coverage_byte(float sum) {
    const float v = std::fabs(sum);
    const float m = v < 1.0f ? v : (v >= 1.0f ? 1.0f : 0.0f);
    const float s = m * 255.0f;
    // A signed conversion: s is within 0..255, and vector units convert signed integers only.
    const auto t = static_cast<std::int32_t>(s);
    return static_cast<std::uint8_t>(t + (s - static_cast<float>(t) >= 0.5f ? 1 : 0));
}

using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));
using B8 = std::uint8_t __attribute__((vector_size(8)));

// coverage_byte of eight sums side by side, lane by lane the same operations. Vectors pass by
// reference: the default build's calling convention has no 32-byte registers.
[[gnu::always_inline]] inline void coverage_bytes8(const F8& sum, std::uint8_t* out) {
    const F8 v = sum < 0.0f ? -sum : sum;
    const F8 m = v < 1.0f ? v : (v >= 1.0f ? F8{} + 1.0f : F8{});
    const F8 s = m * 255.0f;
    const I8 t = __builtin_convertvector(s, I8);
    // A true comparison is -1 in every bit of its lane.
    const I8 b = t - (s - __builtin_convertvector(t, F8) >= 0.5f);
    const B8 bytes = __builtin_convertvector(b, B8);
    std::memcpy(out, &bytes, 8);
}

}  // namespace

GFX_COVERAGE_CLONES std::vector<std::uint8_t> Coverage::bytes() const {
    const std::size_t n = static_cast<std::size_t>(w_) * h_;
    std::vector<std::uint8_t> out(n);
    std::uint8_t* o = out.data();
    const float* acc = acc_.data();
    float sum = 0;
    std::size_t i = 0;
    // Eight at a time: the running sums one after the other (their order is the rule), their
    // bytes side by side. Inside a shape and around it most cells take nothing: a run of eight
    // zeros (of either sign) leaves the sum and so the byte as they were.
    for (; i + 8 <= n; i += 8) {
        std::uint32_t bits[8];
        std::memcpy(bits, acc + i, sizeof bits);
        std::uint32_t any = 0;
        for (std::uint32_t b : bits) any |= b << 1;
        if (any == 0) {
            std::memset(o + i, coverage_byte(sum), 8);
            continue;
        }
        F8 sums;
        for (int k = 0; k < 8; ++k) sums[k] = sum += acc[i + k];
        coverage_bytes8(sums, o + i);
    }
    for (; i < n; ++i) {
        sum += acc[i];
        o[i] = coverage_byte(sum);
    }
    return out;
}

}  // namespace gfx::font::detail
