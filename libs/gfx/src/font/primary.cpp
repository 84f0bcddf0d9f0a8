#include "primary.hpp"

#include "coverage.hpp"

#include FT_TRUETYPE_TABLES_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H
#include FT_BBOX_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace gfx::font {

namespace {

// Faces kept idle per font; more are opened when more threads rasterise at once.
constexpr std::size_t kIdleFaces = 16;

std::string ft_message(FT_Error e) {
    if (const char* s = FT_Error_String(e)) return s;
    switch (e) {
        case FT_Err_Unknown_File_Format: return "unknown file format";
        case FT_Err_Invalid_File_Format: return "invalid file format";
        case FT_Err_Invalid_Table: return "invalid table";
        case FT_Err_Table_Missing: return "table missing";
        case FT_Err_Out_Of_Memory: return "out of memory";
        default: return fmt::format("FreeType error {:#04x}", static_cast<unsigned>(e));
    }
}

}  // namespace

class PrimaryFont::Lease {
public:
    explicit Lease(const PrimaryFont& f) : font_(f) {
        {
            std::lock_guard lk(f.pool_mu_);
            if (!f.idle_.empty()) {
                face_ = f.idle_.back();
                f.idle_.pop_back();
                return;
            }
        }
        auto opened = f.open_face();
        // The bytes parsed once already; a second open can only fail for lack of memory.
        if (!opened) {
            std::fprintf(stderr, "font face: %s\n", opened.error().c_str());
            std::abort();
        }
        face_ = *opened;
    }
    ~Lease() {
        {
            std::lock_guard lk(font_.pool_mu_);
            if (font_.idle_.size() < kIdleFaces) {
                font_.idle_.push_back(face_);
                return;
            }
        }
        close_face(face_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    FT_Face face() const { return face_.face; }

private:
    const PrimaryFont& font_;
    Face face_;
};

std::expected<PrimaryFont::Face, std::string> PrimaryFont::open_face() const {
    Face f;
    if (FT_Error e = FT_Init_FreeType(&f.lib)) return std::unexpected("font parse: " + ft_message(e));
    if (FT_Error e = FT_New_Memory_Face(f.lib, data_, static_cast<FT_Long>(size_), 0, &f.face)) {
        FT_Done_FreeType(f.lib);
        // FreeType refuses an sfnt without horizontal metrics while parsing it.
        if (e == FT_Err_Horiz_Header_Missing || e == FT_Err_Hmtx_Table_Missing)
            return std::unexpected(std::string("font has no horizontal metrics"));
        return std::unexpected("font parse: " + ft_message(e));
    }
    return f;
}

void PrimaryFont::close_face(Face f) {
    FT_Done_Face(f.face);
    FT_Done_FreeType(f.lib);
}

PrimaryFont::~PrimaryFont() {
    for (auto& f : idle_) close_face(f);
}

std::expected<std::unique_ptr<PrimaryFont>, std::string> PrimaryFont::parse(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    const std::uint8_t* data = bytes->data();
    const std::size_t size = bytes->size();
    return parse(data, size, std::move(bytes));
}

std::expected<std::unique_ptr<PrimaryFont>, std::string> PrimaryFont::parse(const std::uint8_t* data, std::size_t size,
                                                                            std::shared_ptr<const void> owner) {
    std::unique_ptr<PrimaryFont> font(new PrimaryFont());
    font->owner_ = std::move(owner);
    font->data_ = data;
    font->size_ = size;
    auto face = font->open_face();
    if (!face) return std::unexpected(face.error());
    FT_Face ft = face->face;
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(ft, FT_SFNT_HHEA));
    if (!FT_IS_SCALABLE(ft) || hhea == nullptr || ft->units_per_EM == 0) {
        close_face(*face);
        return std::unexpected(std::string("font has no horizontal metrics"));
    }
    font->upem_ = static_cast<float>(ft->units_per_EM);
    font->ascent_ = static_cast<float>(hhea->Ascender);
    font->descent_ = static_cast<float>(hhea->Descender);
    font->idle_.push_back(*face);
    return font;
}

std::uint32_t PrimaryFont::glyph_index(char32_t c) const {
    Lease l(*this);
    return FT_Get_Char_Index(l.face(), c);
}

bool PrimaryFont::has_char(char32_t c) const { return glyph_index(c) != 0; }

float PrimaryFont::advance_units(char32_t c) const {
    Lease l(*this);
    FT_UInt gi = FT_Get_Char_Index(l.face(), c);
    FT_Fixed adv = 0;
    if (FT_Get_Advance(l.face(), gi, FT_LOAD_NO_SCALE, &adv) != 0) return 0;
    return static_cast<float>(adv);
}

GlyphBitmap PrimaryFont::rasterize(char32_t c, float size) const {
    GlyphBitmap g;
    if (!(size > 0) || !std::isfinite(size)) return g;
    Lease l(*this);
    FT_Face ft = l.face();
    FT_UInt gi = FT_Get_Char_Index(ft, c);
    FT_Fixed adv = 0;
    if (FT_Get_Advance(ft, gi, FT_LOAD_NO_SCALE, &adv) == 0) g.advance = static_cast<float>(adv) * size / upem_;
    // Fractional sizes in 1/64 pixel, unhinted, outlines only.
    const auto size26 = static_cast<FT_F26Dot6>(std::lround(static_cast<double>(size) * 64.0));
    if (FT_Set_Char_Size(ft, 0, std::max<FT_F26Dot6>(size26, 1), 72, 72) != 0) return g;
    if (FT_Load_Glyph(ft, gi, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_NO_AUTOHINT) != 0) return g;
    if (ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return g;
    if (FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0) return g;
    const FT_Bitmap& bm = ft->glyph->bitmap;
    g.width = bm.width;
    g.height = bm.rows;
    g.xmin = ft->glyph->bitmap_left;
    g.ymin = ft->glyph->bitmap_top - static_cast<std::int32_t>(bm.rows);
    g.coverage.resize(static_cast<std::size_t>(bm.width) * bm.rows);
    for (unsigned r = 0; r < bm.rows; ++r) {
        const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
        std::memcpy(g.coverage.data() + static_cast<std::size_t>(r) * bm.width, src, bm.width);
    }
    return g;
}

}  // namespace gfx::font

namespace gfx::font {

namespace {

// The outline is scaled in place to whole 1/64 pixels, y up from the box's bottom edge, before
// it is walked: implicit on-curve points between two quadratic controls are then the midpoints
// of scaled points, as in every scaled glyph outline. Taken in font units and scaled afterwards,
// they land up to half a 1/64 pixel elsewhere, enough to change how finely an arc is flattened.
struct Decompose {
    detail::Coverage* cov;
    float h;
    detail::Pt cur;
    detail::Pt map(const FT_Vector* v) const {
        return {static_cast<float>(v->x) * (1.0f / 64.0f), h - static_cast<float>(v->y) * (1.0f / 64.0f)};
    }
};

int move_to(const FT_Vector* to, void* u) {
    auto* d = static_cast<Decompose*>(u);
    d->cur = d->map(to);
    return 0;
}
int line_to(const FT_Vector* to, void* u) {
    auto* d = static_cast<Decompose*>(u);
    const detail::Pt p = d->map(to);
    d->cov->line(d->cur, p);
    d->cur = p;
    return 0;
}
int conic_to(const FT_Vector* c, const FT_Vector* to, void* u) {
    auto* d = static_cast<Decompose*>(u);
    const detail::Pt p = d->map(to);
    d->cov->quad(d->cur, d->map(c), p);
    d->cur = p;
    return 0;
}
int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
    auto* d = static_cast<Decompose*>(u);
    const detail::Pt p = d->map(to);
    d->cov->cubic(d->cur, d->map(c1), d->map(c2), p);
    d->cur = p;
    return 0;
}

}  // namespace

GlyphBitmap PrimaryFont::rasterize_outline(char32_t c, float s) const {
    GlyphBitmap g;
    const float span = ascent_ - descent_;
    if (!(span > 0) || !(s > 0) || !std::isfinite(s)) return g;
    const float k = s / span;
    Lease l(*this);
    FT_Face ft = l.face();
    const FT_UInt gi = FT_Get_Char_Index(ft, c);
    FT_Fixed adv = 0;
    if (FT_Get_Advance(ft, gi, FT_LOAD_NO_SCALE, &adv) == 0) g.advance = static_cast<float>(adv) * k;
    if (FT_Load_Glyph(ft, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return g;
    if (ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE || ft->glyph->outline.n_points == 0) return g;
    FT_Outline& outline = ft->glyph->outline;
    FT_BBox bb;
    if (FT_Outline_Get_BBox(&outline, &bb) != 0) return g;
    const float a = ascent_ * k;
    const float t = std::trunc(a), f = a - t;
    const float left = std::floor(static_cast<float>(bb.xMin) * k);
    const float right = std::ceil(static_cast<float>(bb.xMax) * k);
    const float top = std::floor(f - static_cast<float>(bb.yMax) * k) + t;
    const float bottom = std::ceil(f - static_cast<float>(bb.yMin) * k) + t;
    const float w = std::max(0.0f, right - left), h = std::max(0.0f, bottom - top);
    // A glyph of more than 4096 pixels a side is not drawn (a broken font or a huge size), nor
    // one whose box lies more than 2^24 pixels from its origin (a flat outline at a huge size),
    // so every scaled point below fits an integer.
    if (w > 4096.0f || h > 4096.0f) return g;
    constexpr float kFar = 16'777'216.0f;
    if (!(std::fabs(left) <= kFar && std::fabs(right) <= kFar && std::fabs(top) <= kFar && std::fabs(bottom) <= kFar))
        return g;
    g.width = static_cast<std::uint32_t>(w);
    g.height = static_cast<std::uint32_t>(h);
    g.xmin = static_cast<std::int32_t>(std::round(left));
    g.ymin = static_cast<std::int32_t>(std::round(a - bottom));
    if (g.width == 0 || g.height == 0) return g;
    const auto origin_y = std::lround(a * 64.0f) - static_cast<long>(bottom) * 64;
    const auto origin_x = static_cast<long>(left) * 64;
    // std::lround, half away from zero, without the library call: a truncation and its exact
    // remainder (the points lie within the box, checked above to be near the origin).
    auto round64 = [k](FT_Pos u) {
        const float v = static_cast<float>(u) * k * 64.0f;
        const auto t = static_cast<long>(v);
        const float r = v - static_cast<float>(t);
        return t + (r >= 0.5f ? 1 : 0) - (r <= -0.5f ? 1 : 0);
    };
    for (short i = 0; i < outline.n_points; ++i) {
        FT_Vector& v = outline.points[i];
        v.x = round64(v.x) - origin_x;
        v.y = round64(v.y) - origin_y;
    }
    detail::Coverage cov(g.width, g.height);
    Decompose d{&cov, h, {}};
    FT_Outline_Funcs funcs{move_to, line_to, conic_to, cubic_to, 0, 0};
    // Every contour ends with its closing segment, so the running sum returns to zero.
    FT_Outline_Decompose(&outline, &funcs, &d);
    g.coverage = cov.bytes();
    return g;
}

}  // namespace gfx::font
