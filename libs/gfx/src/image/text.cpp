// Text drawing needs the glyph rasters of the font registry; until they are
// built, text primitives draw nothing.

#include "gfx/image/draw.hpp"

namespace gfx::image::draw {

void draw_text(const BandTarget&, float, float, std::string_view, Bounds, Rgba, std::uint32_t, TextStyle, Mask) {}

}  // namespace gfx::image::draw
