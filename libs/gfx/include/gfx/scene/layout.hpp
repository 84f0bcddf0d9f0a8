#pragma once
// The layout sink: which characters are visible where (row, horizontal extent in cells), and
// which opaque rectangles arrived after them, for text selection. Nothing is drawn.

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "gfx/cells/clip_mask.hpp"
#include "gfx/scene/resolve.hpp"

namespace gfx::scene::resolve {

struct TextHit {
    std::uint64_t index = 0;  // the sink's counter when the primitive arrived
    std::uint64_t row = 0;    // floor(y + 0.5), saturating
    float y = 0;
    float x0 = 0, x1 = 0;  // cells
    char32_t ch = 0;
};

struct OpaqueRect {
    std::uint64_t index = 0;
    Bounds rect;
};

struct LayoutSink {
    std::uint64_t row_limit = std::numeric_limits<std::uint64_t>::max();
    cells::ClipMaskCache masks;
    std::vector<TextHit> hits;
    std::uint64_t counter = 0;
    std::vector<OpaqueRect> opaque;

    void operator()(Primitive&& p, const ClipState& clip);
};

// Left edge of every character plus the right edge of the last, in cells from the run's start.
std::vector<float> char_edges(std::string_view text, std::uint16_t font);
void collect_layout(LayoutSink& sink, Primitive&& p, const ClipState& clip);
void resolve_layout(const Scene& scene, Bounds viewport, float tolerance, LayoutSink& sink);

}  // namespace gfx::scene::resolve
