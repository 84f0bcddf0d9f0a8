#pragma once
// The console presenter's picture: one Scene drawn as a grid of character cells
// (backgrounds, box-drawing borders, characters, tinted polygons, upper-half
// block images, tinted shadows), compared cell by cell between frames.

#include <cstdint>
#include <vector>

#include "gfx/cells/clip_mask.hpp"
#include "gfx/scene/resolve.hpp"
#include "gfx/scene/scene.hpp"

namespace gfx::cells {

using scene::Bounds;
using scene::Rgba;

struct Cell {
    std::uint32_t ch = U' ';  // 0: the right half of the wide character to the left
    float scale = 1.0f;
    std::uint16_t font = 0;
    std::uint8_t bold = 0, italic = 0, underline = 0, strike = 0;
    Rgba fg{1, 1, 1, 1};
    Rgba bg;
    // Floats by value, so a NaN colour never equals anything.
    bool operator==(const Cell&) const = default;
};

struct CellGrid {
    std::uint32_t columns = 0, rows = 0;
    std::vector<Cell> cells;  // row by row from the top; (col, row) at col + columns * row

    CellGrid() = default;
    CellGrid(std::uint32_t columns, std::uint32_t rows, Rgba clear);
    Cell& at(std::uint32_t col, std::uint32_t row) { return cells[col + static_cast<std::size_t>(columns) * row]; }
    const Cell& at(std::uint32_t col, std::uint32_t row) const {
        return cells[col + static_cast<std::size_t>(columns) * row];
    }
    bool operator==(const CellGrid&) const = default;
};

// The primitive sink of one render_cells call.
struct CellSink {
    ClipMaskCache masks;
    std::uint32_t columns = 0, rows = 0;
    CellGrid* grid = nullptr;

    void operator()(scene::resolve::Primitive&& p, const scene::resolve::ClipState& clip);
};

// How many cells a character takes: its Unicode display width, never less than 1.
std::uint32_t char_width(char32_t c) noexcept;

// Control characters (C0, DEL and C1) never reach the grid: they become a space, so no text of
// the scene can turn into terminal control sequences. Nor do characters that a terminal draws in
// no column (combining marks, joiners, direction overrides): each takes one cell of the grid, so
// printed as they are they would shift the rest of the row away from it.
char32_t printable(char32_t c) noexcept;

// Whether the terminal draws the character in no column at all.
bool zero_width(char32_t c) noexcept;

CellGrid render_cells(const scene::Scene& scene, std::uint32_t columns, std::uint32_t rows);

void draw_primitive(CellSink& sink, scene::resolve::Primitive&& p, const scene::resolve::ClipState& clip);
void draw_border(CellSink& sink, const scene::resolve::prim::Border& b, const scene::resolve::ClipState& clip,
                 const SpanMask* mask);
void fill_rect(CellSink& sink, Bounds r, Rgba colour, const SpanMask* mask);
void fill_polylines(CellSink& sink, const scene::resolve::Polylines& polylines, Rgba colour, bool even_odd,
                    Bounds clip, const SpanMask* mask);

struct Crossing {
    float x;
    int winding;
};
// Stable, by x in the floats' total order.
void sort_by_x(std::vector<Crossing>& crossings);

}  // namespace gfx::cells

namespace gfx::scene::resolve {

// The walk over a scene into the console grid's sink, with stacks of its own.
void resolve_cells(const Scene& scene, Bounds viewport, float tolerance, cells::CellSink& sink);

}  // namespace gfx::scene::resolve
