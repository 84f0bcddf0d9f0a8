// Public entry points: source or parsed diagram to SVG or text.

#include "libdiag/libdiag.hpp"
#include "libdiag/render.hpp"

namespace libdiag {

// Turns a diagram, parsed or as source, into SVG or text. The source forms parse first and return
// the parse error as it is, then share their path with the parsed forms. Only graphs have an SVG;
// for the other kinds the result is empty.
std::string render_diagram_svg(const Diagram& diagram) {
    const auto* g = std::get_if<Graph>(&diagram.v);
    if (!g || !render::graph::layout::names_too_large(*g).empty()) return {};
    return render::graph::graph_to_svg(*g);
}

std::expected<std::string, std::string> render_svg(std::string_view source) {
    auto d = parse::parse(source);
    if (!d) return std::unexpected(d.error());
    if (const auto* g = std::get_if<Graph>(&d->v)) {
        // Checked here as well as in render_diagram_svg, which can answer a refusal just with an
        // empty string; here the reason reaches the caller.
        if (auto err = render::graph::layout::names_too_large(*g); !err.empty()) return std::unexpected(err);
    }
    return render_diagram_svg(*d);
}

namespace {
std::expected<std::string, std::string> draw(const Diagram& diagram, std::uint64_t width, std::uint64_t height) {
    // The cases follow the order of the variant's alternatives; if that order changes, std::get
    // throws.
    switch (diagram.v.index()) {
        case 0: return render::graph::render_text(std::get<Graph>(diagram.v), width, height);
        case 1: return render::seq::render_text(std::get<Seq>(diagram.v));
        case 2: return render::tree::render_text(std::get<Tree>(diagram.v));
        default: return render::erd::render(std::get<Erd>(diagram.v));
    }
}
}  // namespace

std::string render_diagram_text(const Diagram& diagram, std::uint64_t width, std::uint64_t height) {
    auto t = draw(diagram, width, height);
    // An error text comes back in place of the drawing, so the caller can't tell the two apart.
    return t ? std::move(*t) : std::move(t.error());
}

std::expected<std::string, std::string> render_text(std::string_view source, std::uint64_t width,
                                                    std::uint64_t height) {
    auto d = parse::parse(source);
    if (!d) return std::unexpected(d.error());
    return draw(*d, width, height);
}

}  // namespace libdiag
