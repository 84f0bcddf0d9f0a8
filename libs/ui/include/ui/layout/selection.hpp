#pragma once
// Terminal-style text selection read back from what was painted: the frame's Scene is resolved
// with a collecting sink, so the text is what the user sees (occluded text excluded).

#include <gfx/scene/layout.hpp>
#include <gfx/scene/scene.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ui::layout {

struct TextSelection {
    std::uint64_t anchor_col = 0, anchor_row = 0;
    std::uint64_t current_col = 0, current_row = 0;
    std::optional<gfx::scene::Bounds> clip;
};

struct SelectionResult {
    std::string text;
    std::vector<gfx::scene::Bounds> rects;  // at most one per row
};

SelectionResult selection_text(const gfx::scene::Scene& scene, std::uint64_t width, std::uint64_t height,
                               const TextSelection& sel);
// The same over already collected glyph cells and opaque rectangles (in paint order).
SelectionResult selection_from_cells(std::vector<gfx::scene::resolve::TextHit> hits,
                                     const std::vector<gfx::scene::resolve::OpaqueRect>& opaque, std::uint64_t width,
                                     std::uint64_t height, const TextSelection& sel);

}  // namespace ui::layout
