#pragma once
// A font parsed by FreeType. The parsed bytes and metrics are shared by all threads; glyphs are
// looked up and rasterised through faces leased from a small pool, one thread per face at a time.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/font/font.hpp"

namespace gfx::font {

class PrimaryFont {
public:
    // Parses face 0. Errors: "font parse: …", "font has no horizontal metrics".
    static std::expected<std::unique_ptr<PrimaryFont>, std::string> parse(
        std::shared_ptr<const std::vector<std::uint8_t>> bytes);
    // Bytes kept alive by owner (a copy, or a read-only mapping).
    static std::expected<std::unique_ptr<PrimaryFont>, std::string> parse(const std::uint8_t* data, std::size_t size,
                                                                          std::shared_ptr<const void> owner);
    ~PrimaryFont();
    PrimaryFont(const PrimaryFont&) = delete;
    PrimaryFont& operator=(const PrimaryFont&) = delete;

    float units_per_em() const { return upem_; }
    float ascent() const { return ascent_; }    // font units
    float descent() const { return descent_; }  // font units, negative

    bool has_char(char32_t c) const;
    std::uint32_t glyph_index(char32_t c) const;
    // Advance in font units of the glyph of c (glyph 0 when absent).
    float advance_units(char32_t c) const;
    GlyphBitmap rasterize(char32_t c, float size) const;
    // Our own outline raster (fallback faces): sized by height, S pixels from ascent to descent.
    GlyphBitmap rasterize_outline(char32_t c, float height_size) const;

private:
    struct Face {
        FT_Library lib = nullptr;
        FT_Face face = nullptr;
    };
    class Lease;
    PrimaryFont() = default;
    std::expected<Face, std::string> open_face() const;
    static void close_face(Face f);

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    float upem_ = 0, ascent_ = 0, descent_ = 0;
    mutable std::mutex pool_mu_;
    mutable std::vector<Face> idle_;
};

}  // namespace gfx::font
