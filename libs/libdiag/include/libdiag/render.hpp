#pragma once
// Renderers of the diagram kinds: the graph as SVG and as text, the edge router of the text
// form, and the sequence, tree and entity-relationship drawings.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libdiag/canvas.hpp"
#include "libdiag/diagram.hpp"
#include "libdiag/layout.hpp"

namespace libdiag::render::graph::svg {
std::string to_svg(const layout::GraphLayout& layout);
std::string escape_xml(std::string_view text);
}  // namespace libdiag::render::graph::svg

namespace libdiag::render::graph::edges {
void route_edges(Canvas& canvas, const layout::GraphLayout& layout, Direction direction);
}  // namespace libdiag::render::graph::edges

namespace libdiag::render::graph {
// SVG of a graph without size limit; empty when it has no node.
std::string graph_to_svg(const Graph& graph);
// The graph drawn on the character canvas; empty when it has no node; the error text when
// the canvas would be too large.
std::expected<std::string, std::string> render_text(const Graph& graph, std::uint64_t width, std::uint64_t height);
}  // namespace libdiag::render::graph

namespace libdiag::render::seq {
std::expected<std::string, std::string> render_text(const Seq& diagram);
std::uint64_t render(const std::vector<SeqStatement>& statements,
                     const std::unordered_map<std::string, std::uint64_t>& actor_index,
                     const std::vector<std::uint64_t>& centres, Canvas& canvas, std::uint64_t top, std::uint64_t left,
                     std::uint64_t width);
std::uint64_t statement_height(const SeqStatement& statement);
void collect_actors(const std::vector<SeqStatement>& statements, std::vector<std::string>& list);
std::uint64_t label_spacing(const std::vector<SeqStatement>& statements,
                            const std::unordered_map<std::string, std::uint64_t>& actor_index);
}  // namespace libdiag::render::seq

namespace libdiag::render::tree {
std::string render_text(const Tree& diagram);
void render_node(const TreeNode& node, const std::string& prefix, bool last, std::vector<std::string>& lines);
}  // namespace libdiag::render::tree

namespace libdiag::render::erd {
std::expected<std::string, std::string> render(const Erd& diagram);
std::string field_text(const Field& field);
std::uint64_t widest_field_text(const std::vector<Field>& fields, std::uint64_t start);
std::uint64_t field_text_width(const Field& field);
}  // namespace libdiag::render::erd
