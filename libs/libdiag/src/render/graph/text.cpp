// A graph drawn as text: boxes, dashed group frames, then the routed edges.

#include <algorithm>

#include "content_parser/cursor.hpp"
#include "libdiag/render.hpp"

namespace libdiag::render::graph {

std::string graph_to_svg(const Graph& graph) {
    constexpr std::uint64_t kNoLimit = 9223372036854775807ULL;
    auto lay = layout::layout(graph, kNoLimit, kNoLimit);
    // Having no layout, as for a graph without nodes, gives an empty string rather than an error.
    if (!lay) return {};
    return svg::to_svg(*lay);
}

std::expected<std::string, std::string> render_text(const Graph& graph, std::uint64_t width, std::uint64_t height) {
    // This check comes before layout, so a graph with oversized qualified names is refused without
    // being laid out.
    if (auto err = layout::names_too_large(graph); !err.empty()) return std::unexpected(err);
    auto lay = layout::layout(graph, width, height);
    if (!lay) return std::string();
    const auto cw = lay->width + 2, ch = lay->height + 2;
    if (auto err = canvas_too_large(cw, ch); !err.empty()) return std::unexpected(err);
    if (auto err = routes_too_large(lay->graph.edges.size(), lay->graph.order.size(), cw, ch); !err.empty())
        return std::unexpected(err);
    // The canvas is made only after the size checks above have passed, so a refused drawing
    // allocates no cells.
    Canvas canvas(cw, ch);
    for (const auto& name : lay->graph.order) {
        const auto& p = lay->positions.at(name);
        const auto& box = lay->boxes.at(name);
        canvas.draw_box(p.x, p.y, box.width, box.height);
        if (box.lines.size() == 1) {
            const auto w = content_parser::code_points(box.lines[0]);
            canvas.text(p.x + 1 + sub0(box.text_width, w) / 2, p.y + 1, box.lines[0]);
        } else {
            for (std::size_t k = 0; k < box.lines.size(); ++k) canvas.text(p.x + 2, p.y + 1 + k, box.lines[k]);
        }
    }
    for (const auto& g : lay->graph.groups) {
        if (g.members.empty()) continue;
        // The extremes start reversed so that the first member replaces them. A group without
        // members is skipped above, since it would keep these values.
        std::uint64_t mx = ~0ULL, my = ~0ULL, Mx = 0, My = 0;
        for (const auto& m : g.members) {
            const auto& p = lay->positions.at(m);
            const auto& b = lay->boxes.at(m);
            mx = std::min(mx, p.x), my = std::min(my, p.y);
            Mx = std::max(Mx, p.x + b.width - 1), My = std::max(My, p.y + b.height - 1);
        }
        const auto gx = sub0(mx, 2), gy = sub0(my, 2);
        // Members covering columns 4 to 8 give gx 2 and w 8 - 2 + 3 = 9, so the frame covers
        // columns 2 to 10, two cells past the members on both sides.
        const auto w = Mx < gx ? 3 : Mx - gx + 3;
        const auto h = My < gy ? 3 : My - gy + 3;
        canvas.draw_dashed_box(gx, gy, w, h);
        if (g.label) canvas.text(gx + 2, gy, *g.label);
    }
    edges::route_edges(canvas, *lay, graph.direction);
    return canvas.to_text();
}

}  // namespace libdiag::render::graph
