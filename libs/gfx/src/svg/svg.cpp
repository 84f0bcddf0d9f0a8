/*
 * Parses SVG path data into path elements with absolute coordinates. PathParser::from_text decodes
 * the text into code points; parse_path_data then reads a command and its numbers in turn, keeping
 * the current point, the subpath start and the last control points for relative and smooth
 * commands. Arcs are turned into cubics, or into a line when degenerate. The first error ends the
 * parse and is returned instead of the elements, with positions counted in characters, not bytes.
 */
#include "gfx/svg/svg.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "encoding/utf8.hpp"

namespace gfx::svg {

using scene::PathEl;
using scene::Vec2;

namespace {

// The comma is treated like white space, so any run of both may stand between numbers: "1 , ,2"
// reads as 1 and 2.
bool is_separator(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case U',':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::string utf8_of(char32_t c) {
    std::string s;
    encoding::utf8::append(s, c);
    return s;
}

// The debug form of a character: 'c', with the usual escapes.
std::string char_debug(char32_t c) {
    switch (c) {
        case 0: return "'\\0'";
        case U'\t': return "'\\t'";
        case U'\n': return "'\\n'";
        case U'\r': return "'\\r'";
        case U'\'': return "'\\''";
        case U'\\': return "'\\\\'";
        default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
    return fmt::format("'{}'", utf8_of(c));
}

void skip_separators(PathParser& p) {
    while (p.pos < p.chars.size() && is_separator(p.chars[p.pos])) ++p.pos;
}

// Digits with an optional fraction part, and an optional exponent with digits.
bool valid_float_text(const std::string& s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
    }
    // Either side of the dot may be empty but not both: "5." and ".5" pass, "." does not.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Leftover characters mean a malformed token: parse_number collects "1e2.5" as one, and it is
    // turned away here.
    return i == s.size();
}

}  // namespace

PathParser PathParser::from_text(std::string_view text) {
    PathParser p;
    const std::string valid = encoding::utf8::is_valid(text) ? std::string(text) : encoding::utf8::lossy(text);
    const auto* s = reinterpret_cast<const unsigned char*>(valid.data());
    const std::size_t n = valid.size();
    p.chars.reserve(n);
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        char32_t c;
        std::size_t len;
        // The lead byte gives the length and the top bits, and each later byte adds six: C3 A9
        // becomes (0x03 << 6) | 0x29 = 0xE9. Lengths are not checked against n, so the loop relies
        // on valid being well-formed UTF-8.
        if (b < 0x80) c = b, len = 1;
        else if (b < 0xE0) c = b & 0x1F, len = 2;
        else if (b < 0xF0) c = b & 0x0F, len = 3;
        else c = b & 0x07, len = 4;
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (s[i + k] & 0x3F);
        p.chars.push_back(c);
        i += len;
    }
    return p;
}

// Collects a run that looks like a number, then validates it as a whole. No separator is needed
// where a sign or second dot ends the first number: "10-5" gives 10 and -5, "1.5.5" gives 1.5 and
// 0.5. The position moves past the run even when it is rejected.
std::expected<float, std::string> parse_number(PathParser& p) {
    skip_separators(p);
    const std::size_t s = p.pos;
    std::size_t i = s;
    const auto& cs = p.chars;
    if (i < cs.size() && (cs[i] == U'+' || cs[i] == U'-')) ++i;
    bool seen_dot = false;
    while (i < cs.size()) {
        const char32_t c = cs[i];
        if (is_digit(c)) {
            ++i;
        } else if (c == U'.') {
            if (seen_dot) break;
            seen_dot = true;
            ++i;
        } else if (c == U'e' || c == U'E') {
            ++i;
            if (i < cs.size() && (cs[i] == U'+' || cs[i] == U'-')) ++i;
        } else {
            break;
        }
    }
    std::string token;
    for (std::size_t k = s; k < i; ++k) token.push_back(static_cast<char>(cs[k]));
    p.pos = i;
    if (!valid_float_text(token)) return std::unexpected(fmt::format("bad number at char {}: '{}'", s, token));
    return std::strtof(token.c_str(), nullptr);
}

// Reads a single character, so flags may be written without gaps: in "0110" the flags are 0 and 1,
// and the number 10 follows. On error the position stays at the offending character.
std::expected<bool, std::string> parse_flag(PathParser& p) {
    skip_separators(p);
    if (p.pos >= p.chars.size()) return std::unexpected(std::string("expected arc flag, got None"));
    const char32_t c = p.chars[p.pos];
    if (c == U'0' || c == U'1') {
        ++p.pos;
        return c == U'1';
    }
    return std::unexpected(fmt::format("expected arc flag, got Some({})", char_debug(c)));
}

namespace {

// Converts an arc given by its ends into cubics: it finds the centre, then the start angle and the
// turn, then cuts the turn into pieces. p1 must already be the current point, as it is not
// emitted.
void arc_to(scene::PathEls& out, Vec2 p1, float rx, float ry, float rotation, bool large, bool sweep, Vec2 p2) {
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    const float phi = rotation * 0.017453292f;
    // Equal ends would make den zero, and the radii are divided by, so these cases become a line.
    if (rx < 1e-6f || ry < 1e-6f || (p1.x == p2.x && p1.y == p2.y)) {
        out.push_back(PathEl::line_to(p2));
        return;
    }
    const float cphi = std::cos(phi), sphi = std::sin(phi);
    const float dx = (p1.x - p2.x) / 2, dy = (p1.y - p2.y) / 2;
    // Half the chord, turned into the ellipse's own axes. With the chord's middle as origin, the
    // start is (x1, y1) and the end its mirror image.
    const float x1 = cphi * dx + sphi * dy, y1 = -sphi * dx + cphi * dy;
    const float lambda = (x1 / rx) * (x1 / rx) + (y1 / ry) * (y1 / ry);
    // The radii are too short to reach both ends, so they grow until they just do. From (0,0) to
    // (10,0) with radius 2, lambda is 25/4 = 6.25 and both radii become 5.
    if (lambda > 1) {
        const float s = std::sqrt(lambda);
        rx *= s;
        ry *= s;
    }
    const float rx2 = rx * rx, ry2 = ry * ry;
    const float num = rx2 * ry2 - rx2 * y1 * y1 - ry2 * x1 * x1;
    const float den = rx2 * y1 * y1 + ry2 * x1 * x1;
    // Rounding can push num slightly below zero when the radii just fit; the clamp keeps the
    // square root from giving NaN.
    float k = std::sqrt(std::fmax(0.0f, num) / den);
    // Two centres fit the same ends and radii; the sign picks the one that matches the flags.
    if (large == sweep) k = -k;
    const float cxp = k * rx * y1 / ry, cyp = -k * ry * x1 / rx;
    const float cx = cphi * cxp - sphi * cyp + (p1.x + p2.x) / 2;
    const float cy = sphi * cxp + cphi * cyp + (p1.y + p2.y) / 2;
    const float t1 = std::atan2((y1 - cyp) / ry, (x1 - cxp) / rx);
    const float t2 = std::atan2((-y1 - cyp) / ry, (-x1 - cxp) / rx);
    float delta = t2 - t1;
    // The difference of two atan2 angles may run the wrong way round. With sweep set it must be
    // positive: t1 = 3 and t2 = -3 give -6, which becomes 0.283.
    if (!sweep && delta > 0) delta -= 6.2831855f;
    if (sweep && delta < 0) delta += 6.2831855f;
    // At most a quarter turn per cubic keeps the curve close to the ellipse. std::fmax passes over
    // a NaN, so the count is at least 1.
    const float segs = std::fmax(std::ceil(std::fabs(delta) / 1.5707964f), 1.0f);
    const int n = segs > 1000.0f ? 1000 : static_cast<int>(segs);
    const float d = delta / static_cast<float>(n);
    // Handle length for an arc of angle d: a quarter turn gives 1.3333 * tan(0.3927) = 0.5523. It
    // takes the sign of d, so the handles also point the right way on a negative turn.
    const float h = 1.3333334f * std::tan(d / 4);
    auto E = [&](float th) {
        const float c = std::cos(th), s = std::sin(th);
        return Vec2{cx + (rx * c * cphi - ry * s * sphi), cy + (rx * c * sphi + ry * s * cphi)};
    };
    auto Ed = [&](float th) {
        const float c = std::cos(th), s = std::sin(th);
        return Vec2{-rx * s * cphi - ry * c * sphi, -rx * s * sphi + ry * c * cphi};
    };
    float ta = t1;
    for (int i = 0; i < n; ++i) {
        const float tb = ta + d;
        const Vec2 ea = E(ta), eb = E(tb), da = Ed(ta), db = Ed(tb);
        out.push_back(PathEl::cubic_to({ea.x + h * da.x, ea.y + h * da.y}, {eb.x - h * db.x, eb.y - h * db.y}, eb));
        ta += d;
    }
}

}  // namespace

std::expected<scene::PathEls, std::string> parse_path_data(PathParser p) {
    scene::PathEls out;
    Vec2 cur{0, 0}, start{0, 0};
    std::optional<char32_t> prev;
    Vec2 last_c2{0, 0}, last_q{0, 0};
    bool cubic_flag = false, quad_flag = false;

    auto num = [&]() { return parse_number(p); };
// Declares var in the surrounding case and leaves parse_path_data at the first failure.
#define GFX_NUM(var)                                      \
    float var;                                            \
    {                                                     \
        auto r_ = num();                                  \
        if (!r_) return std::unexpected(std::move(r_.error())); \
        var = *r_;                                        \
    }
#define GFX_FLAG(var)                                     \
    bool var;                                             \
    {                                                     \
        auto r_ = parse_flag(p);                          \
        if (!r_) return std::unexpected(std::move(r_.error())); \
        var = *r_;                                        \
    }

    while (true) {
        skip_separators(p);
        if (p.pos >= p.chars.size()) return out;
        const char32_t c = p.chars[p.pos];
        char32_t command;
        if (is_ascii_letter(c)) {
            ++p.pos;
            command = c;
            prev = c;
        } else {
            // A number where a command could stand repeats the previous command. Z takes no
            // numbers, so repeating it would never move the position forward; hence the refusal
            // below.
            if (!prev) return std::unexpected(fmt::format("path data must start with a command, got '{}'", utf8_of(c)));
            if (*prev == U'Z' || *prev == U'z')
                return std::unexpected(fmt::format("unexpected '{}' after Z at char {}", utf8_of(c), p.pos));
            command = *prev;
        }
        const bool rel = command >= U'a' && command <= U'z';
        const Vec2 base = rel ? cur : Vec2{0, 0};
        const char32_t up = rel ? command - 32 : command;
        bool sets_cubic = false, sets_quad = false;
        switch (up) {
            case U'M': {
                GFX_NUM(x) GFX_NUM(y)
                const Vec2 pt{base.x + x, base.y + y};
                out.push_back(PathEl::move_to(pt));
                cur = start = pt;
                // Further pairs after a move are lines: "M0 0 10 10" gives a move and a line.
                prev = rel ? U'l' : U'L';
                break;
            }
            case U'L': {
                GFX_NUM(x) GFX_NUM(y)
                cur = {base.x + x, base.y + y};
                out.push_back(PathEl::line_to(cur));
                break;
            }
            case U'H': {
                GFX_NUM(x)
                cur = {rel ? cur.x + x : x, cur.y};
                out.push_back(PathEl::line_to(cur));
                break;
            }
            case U'V': {
                GFX_NUM(y)
                cur = {cur.x, rel ? cur.y + y : y};
                out.push_back(PathEl::line_to(cur));
                break;
            }
            case U'C': {
                GFX_NUM(x1) GFX_NUM(y1) GFX_NUM(x2) GFX_NUM(y2) GFX_NUM(x) GFX_NUM(y)
                const Vec2 c1{base.x + x1, base.y + y1}, c2{base.x + x2, base.y + y2}, pt{base.x + x, base.y + y};
                out.push_back(PathEl::cubic_to(c1, c2, pt));
                last_c2 = c2;
                sets_cubic = true;
                cur = pt;
                break;
            }
            case U'S': {
                // After C or S the first control point mirrors the last one: from (10,0) with
                // last_c2 at (8,5) it is (12,-5). After other commands it is the current point.
                GFX_NUM(x2) GFX_NUM(y2) GFX_NUM(x) GFX_NUM(y)
                const Vec2 r = cubic_flag ? Vec2{2 * cur.x - last_c2.x, 2 * cur.y - last_c2.y} : cur;
                const Vec2 c2{base.x + x2, base.y + y2}, pt{base.x + x, base.y + y};
                out.push_back(PathEl::cubic_to(r, c2, pt));
                last_c2 = c2;
                sets_cubic = true;
                cur = pt;
                break;
            }
            case U'Q': {
                GFX_NUM(x1) GFX_NUM(y1) GFX_NUM(x) GFX_NUM(y)
                const Vec2 c1{base.x + x1, base.y + y1}, pt{base.x + x, base.y + y};
                out.push_back(PathEl::quad_to(c1, pt));
                last_q = c1;
                sets_quad = true;
                cur = pt;
                break;
            }
            case U'T': {
                GFX_NUM(x) GFX_NUM(y)
                const Vec2 r = quad_flag ? Vec2{2 * cur.x - last_q.x, 2 * cur.y - last_q.y} : cur;
                const Vec2 pt{base.x + x, base.y + y};
                out.push_back(PathEl::quad_to(r, pt));
                // The mirrored point is stored, so a chain of T commands keeps mirroring.
                last_q = r;
                sets_quad = true;
                cur = pt;
                break;
            }
            case U'A': {
                GFX_NUM(rx) GFX_NUM(ry) GFX_NUM(rot) GFX_FLAG(large) GFX_FLAG(sweep) GFX_NUM(x) GFX_NUM(y)
                const Vec2 pt{base.x + x, base.y + y};
                arc_to(out, cur, rx, ry, rot, large, sweep, pt);
                cur = pt;
                break;
            }
            case U'Z':
                out.push_back(PathEl::close());
                // start is kept, so a command after Z without a new move continues from the same
                // subpath start.
                cur = start;
                break;
            default:
                return std::unexpected(fmt::format("unsupported path command '{}'", utf8_of(command)));
        }
        // Overwritten on each turn, so a command in between, such as a line, stops the mirroring.
        cubic_flag = sets_cubic;
        quad_flag = sets_quad;
    }
#undef GFX_NUM
#undef GFX_FLAG
}

}  // namespace gfx::svg
