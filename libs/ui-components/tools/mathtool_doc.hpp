#pragma once
// mathtool doc: a Markdown block tree (mdtool blocks' JSON) painted as a page of character cells,
// inline math as real formulas. For tests and eyes only; the native view is built elsewhere.

#include <cstddef>
#include <vector>

#include "md_parser/block.hpp"
#include "ui_components/math/paint.hpp"

namespace mathtool_doc {

// The page `columns` cells wide (at least 8), as tall as its content, at 8 × 16 px a cell.
ui_components::math::Picture paint_document(const std::vector<md_parser::Block>& blocks, std::size_t columns);

}  // namespace mathtool_doc
