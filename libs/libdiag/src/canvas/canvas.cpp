// The character canvas: clipped writes into a fixed grid of code points.

#include <fmt/format.h>

#include "content_parser/cursor.hpp"
#include "encoding/utf8.hpp"
#include "libdiag/canvas.hpp"

namespace libdiag {

// Draws into a grid of code points, held row by row, and turns it into UTF-8 text at the end.
// Writes that fall outside the grid are dropped without an error, so drawing code may run past the
// edges. The size checks are separate from the constructor, which allocates every cell at once:
// they have to be asked first, and an empty text from them means the size is accepted.
Canvas::Canvas(std::uint64_t width, std::uint64_t height)
    : cells_(height, std::vector<char32_t>(width, U' ')), width_(width), height_(height) {}

std::string canvas_too_large(std::uint64_t w, std::uint64_t h) {
    // The product is taken in 128 bits, since in 64 a huge size could wrap to a small count and
    // pass.
    const unsigned __int128 cells = static_cast<unsigned __int128>(w) * h;
    if (cells <= kMaxCanvasCells) return {};
    return fmt::format("diagram too large to draw as text: {} \u00d7 {} cells", w, h);
}

std::string routes_too_large(std::uint64_t edges, std::uint64_t nodes, std::uint64_t w, std::uint64_t h) {
    // An edge is charged the width plus the height plus the node count: 10 edges among 5 nodes on
    // 80 × 20 cells count 1050.
    const unsigned __int128 reach = static_cast<unsigned __int128>(w) + h + nodes;
    if (static_cast<unsigned __int128>(edges) * reach <= kMaxRouteWork) return {};
    return fmt::format("diagram too large to draw as text: {} edges across {} \u00d7 {} cells", edges, w, h);
}

void Canvas::set(std::uint64_t x, std::uint64_t y, char32_t c) {
    if (x < width_ && y < height_) cells_[y][x] = c;
}

void Canvas::text(std::uint64_t x, std::uint64_t y, std::string_view text) {
    if (y >= height_) return;
    auto& row = cells_[y];
    std::size_t i = 0;
    // `i` counts bytes and `x` counts cells: "é" moves `i` by 2 and `x` by 1.
    while (i < text.size() && x < width_) {
        std::size_t len = 1;
        row[x] = content_parser::decode_at(text, i, len);
        i += len;
        ++x;
    }
}

void Canvas::hline(std::uint64_t x, std::uint64_t y, std::uint64_t length, char32_t c) {
    if (y >= height_) return;
    for (std::uint64_t i = 0; i < length && x + i < width_; ++i) cells_[y][x + i] = c;
}

void Canvas::vline(std::uint64_t x, std::uint64_t y, std::uint64_t length, char32_t c) {
    if (x >= width_) return;
    for (std::uint64_t i = 0; i < length && y + i < height_; ++i) cells_[y + i][x] = c;
}

void Canvas::box(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h, char32_t hc, char32_t vc) {
    // A size of 0 would make `w - 1` or `h - 1` wrap, and with 1 two corners would share a cell.
    if (w < 2 || h < 2) return;
    set(x, y, U'┌');
    set(x + w - 1, y, U'┐');
    set(x, y + h - 1, U'└');
    set(x + w - 1, y + h - 1, U'┘');
    if (w > 2) {
        hline(x + 1, y, w - 2, hc);
        hline(x + 1, y + h - 1, w - 2, hc);
    }
    if (h > 2) {
        vline(x, y + 1, h - 2, vc);
        vline(x + w - 1, y + 1, h - 2, vc);
    }
}

void Canvas::draw_box(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) { box(x, y, w, h, U'─', U'│'); }
void Canvas::draw_dashed_box(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) { box(x, y, w, h, U'-', U':'); }

void Canvas::put_corner(std::uint64_t x, std::uint64_t y, char32_t corner) {
    if (x >= width_ || y >= height_) return;
    char32_t& cell = cells_[y][x];
    const bool is_corner = corner == U'┌' || corner == U'┐' || corner == U'└' || corner == U'┘';
    // A corner that lands on a straight line becomes a tee that keeps both: '┌' on '│' adds an arm
    // to the right, so the cell turns into '├'.
    if (is_corner && cell == U'│') {
        cell = (corner == U'┌' || corner == U'└') ? U'├' : U'┤';
    } else if (is_corner && cell == U'─') {
        cell = (corner == U'┌' || corner == U'┐') ? U'┬' : U'┴';
    } else {
        cell = corner;
    }
}

std::string Canvas::to_text() const {
    std::vector<std::string> rows;
    rows.reserve(height_);
    for (const auto& row : cells_) {
        // Blank cells at the end of a row are cut, so a blank row becomes empty; such rows are
        // dropped at the bottom of the drawing but kept above it.
        std::size_t end = row.size();
        while (end > 0 && row[end - 1] == U' ') --end;
        std::string line;
        for (std::size_t i = 0; i < end; ++i) encoding::utf8::append(line, row[i]);
        rows.push_back(std::move(line));
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += '\n';
        out += rows[i];
    }
    return out;
}

}  // namespace libdiag
