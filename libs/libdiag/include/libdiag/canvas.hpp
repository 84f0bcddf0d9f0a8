#pragma once
// The character canvas of the text drawings: a fixed grid of code points, written by
// clipped operations and turned into text at the end.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libdiag {

class Canvas {
public:
    Canvas(std::uint64_t width, std::uint64_t height);

    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }
    char32_t at(std::uint64_t x, std::uint64_t y) const { return cells_[y][x]; }

    void set(std::uint64_t x, std::uint64_t y, char32_t c);
    void text(std::uint64_t x, std::uint64_t y, std::string_view text);
    void hline(std::uint64_t x, std::uint64_t y, std::uint64_t length, char32_t c);
    void vline(std::uint64_t x, std::uint64_t y, std::uint64_t length, char32_t c);
    void draw_box(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h);
    void draw_dashed_box(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h);
    void put_corner(std::uint64_t x, std::uint64_t y, char32_t corner);
    std::string to_text() const;

private:
    void box(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h, char32_t hc, char32_t vc);
    std::vector<std::vector<char32_t>> cells_;
    std::uint64_t width_;
    std::uint64_t height_;
};

// Text drawings whose canvas would hold more cells than this are refused.
inline constexpr std::uint64_t kMaxCanvasCells = std::uint64_t{1} << 24;
// Empty when a canvas of w × h fits under the cap, else
// "diagram too large to draw as text: {W} × {H} cells".
std::string canvas_too_large(std::uint64_t w, std::uint64_t h);

// Routing an edge (or an entity relation) writes runs as long as the canvas is wide or high and
// may look at every node box, so the edges of a text drawing cost edges × (width + height +
// nodes): drawings above this are refused rather than keep the caller for minutes.
inline constexpr std::uint64_t kMaxRouteWork = std::uint64_t{1} << 30;
// Empty when `edges` routes over `nodes` boxes on a canvas of w × h fit under the cap, else
// "diagram too large to draw as text: {E} edges across {W} × {H} cells".
std::string routes_too_large(std::uint64_t edges, std::uint64_t nodes, std::uint64_t w, std::uint64_t h);

// a − b, 0 when negative.
constexpr std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace libdiag
