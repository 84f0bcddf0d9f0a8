#pragma once
// Graph layout on a grid of character cells: layers by longest path over the graph with its
// cycles broken, one ordering pass per layer, grid tracks sized from the node texts and
// fitted to a maximum width. All sizes are unsigned and saturate at 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libdiag/diagram.hpp"

namespace libdiag::render::graph::layout {

struct NodeDecl {
    std::string label;
    NodeShape shape = NodeShape::Box;
};

struct GraphEdge {
    std::string from;
    std::string to;
    std::optional<std::string> label;
    EdgeArrow arrow = EdgeArrow::Forward;
};

struct GraphGroup {
    std::vector<std::string> members;
    std::optional<std::string> label;
};

struct GraphModel {
    std::vector<std::string> order;
    std::unordered_map<std::string, NodeDecl> nodes;
    std::vector<GraphEdge> edges;
    std::vector<GraphGroup> groups;
};

struct NodeBox {
    std::vector<std::string> lines;
    std::uint64_t text_width = 1;
    std::uint64_t width = 5;
    std::uint64_t height = 3;
};

struct Point {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    bool operator==(const Point&) const = default;
};

struct GraphLayout {
    GraphModel graph;
    std::vector<std::uint64_t> col_x;
    std::vector<std::uint64_t> row_y;
    std::unordered_map<std::string, Point> positions;
    std::unordered_map<std::string, NodeBox> boxes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool horizontal = false;
    bool reversed = false;
};

// Nothing when the graph has no node.
std::optional<GraphLayout> layout(const Graph& graph, std::uint64_t max_width, std::uint64_t max_height);

// Every name a node statement or an edge end gives is held qualified by the layout once for the
// graph and once more in the members of each group around it, so deep groups with long names make
// a short source expand many thousandfold. Graphs whose names, counted so, pass this are refused.
inline constexpr std::uint64_t kMaxNameBytes = std::uint64_t{64} << 20;
// Empty when the graph's names fit under the cap, else
// "diagram too large to lay out: its qualified node names pass {kMaxNameBytes} bytes".
// Counts without building anything and stops at the cap.
std::string names_too_large(const Graph& graph);

// The one-line node text framed for its shape.
std::string decorate(std::string_view text, NodeShape shape);
// The text cut to `cap` code points, the last of them "…"; unchanged for cap 0 or a short text.
std::string truncate(std::string_view text, std::uint64_t cap);

}  // namespace libdiag::render::graph::layout
