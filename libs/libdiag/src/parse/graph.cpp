// Graph statements: nodes (with continuation lines), edge chains and nested groups.

#include "common.hpp"

namespace libdiag::parse {

using namespace detail;
using content_parser::trim;
using content_parser::trim_end;

namespace {

// Turns the lines of a graph block into statements, kept in source order. A line is sorted by its
// text: a "{" at its end opens a group, an arrow makes it an edge chain, and the rest are nodes,
// which may take further lines into their label. Groups parse their body by recursion on the same
// reader, and the inner call returns once it has consumed the closing "}". The first error ends
// the whole parse, and the statements gathered so far are dropped.
struct HeadLabel {
    std::string_view head;
    std::optional<std::string> label;
};

// Without a colon the label is none, which differs from an empty label after a colon. The head
// stays a view into the source, as cursor_over computes its offset from the pointers.
HeadLabel split_label(std::string_view text) {
    const auto colon = label_colon(text);
    if (colon == std::string_view::npos) return {text, std::nullopt};
    return {trim(text.substr(0, colon)), label_text(text.substr(colon + 1))};
}

// Names match exactly, case included, and an empty name is refused, so "[]" is an error rather
// than the default box.
std::expected<NodeShape, std::string_view> shape_of(std::string_view s) {
    if (s == "box") return NodeShape::Box;
    if (s == "diamond" || s == "dia") return NodeShape::Diamond;
    if (s == "circle") return NodeShape::Circle;
    if (s == "dot") return NodeShape::Dot;
    if (s == "cyl") return NodeShape::Cylinder;
    if (s == "cloud") return NodeShape::Cloud;
    if (s == "person") return NodeShape::Person;
    return std::unexpected(s);
}

std::expected<void, ParseError> edge_statement(std::string_view src, std::string_view stmt, std::uint64_t line_start,
                                               std::vector<GraphStatement>& out) {
    auto [head, label] = split_label(stmt);
    Cursor c = cursor_over(src, head);
    auto from = dotted_name(c);
    if (!from) return std::unexpected(line_error(line_start, "edge source", stmt));
    std::vector<EdgeStatement> edges;
    for (;;) {
        c.skip_blanks();
        EdgeArrow arrow;
        // "<->" has to be tried before "<-", which would match its first two bytes and leave ">"
        // where the target is expected.
        if (c.eat("<->")) arrow = EdgeArrow::Both;
        else if (c.eat("->")) arrow = EdgeArrow::Forward;
        else if (c.eat("<-")) arrow = EdgeArrow::Backward;
        else if (c.eat("--")) arrow = EdgeArrow::Undirected;
        else break;
        c.skip_blanks();
        auto to = dotted_name(c);
        if (!to) return std::unexpected(line_error(c.absolute(), "edge target", c.rest()));
        edges.push_back(EdgeStatement{*from, *to, std::nullopt, arrow});
        // The target becomes the next source, so "a -> b -> c" gives the edges a to b and b to c.
        from = std::move(to);
    }
    c.skip_blanks();
    // A name with no arrow after it leaves the list empty and fails here, which also keeps back()
    // below valid.
    if (!c.at_end() || edges.empty()) return std::unexpected(line_error(c.absolute(), "edge statement", c.rest()));
    // The label of a chain goes to its last edge alone: in "a -> b -> c: x" just b to c carries
    // it.
    edges.back().label = std::move(label);
    for (auto& e : edges) out.push_back(GraphStatement{std::move(e)});
    return {};
}

std::expected<void, ParseError> node_statement(LineReader& r, std::string_view stmt, std::uint64_t line_start,
                                               std::vector<GraphStatement>& out) {
    auto [head, label] = split_label(stmt);
    Cursor c = cursor_over(r.src, head);
    if (!c.ident_start()) return std::unexpected(line_error(line_start, "node name", stmt));
    c.ident_rest();
    NodeStatement node{std::string(head.substr(0, c.pos())), std::move(label), NodeShape::Box};
    c.skip_blanks();
    if (c.eat("[")) {
        // Kept because the cursor moves past the shape name before it is checked, while an unknown
        // shape is reported at the byte after "[".
        const auto after = c.pos();
        const auto rest = c.rest();
        const auto close = rest.find(']');
        // Without a "]" the name runs to the end of the head; a known shape then fails at the
        // missing bracket, an unknown one at its name.
        const auto raw = rest.substr(0, close == std::string_view::npos ? rest.size() : close);
        c.set_pos(after + raw.size());
        auto shape = shape_of(trim(raw));
        if (!shape) return std::unexpected(line_error(c.base() + after, "graph shape", trim(raw)));
        if (!c.eat("]")) return std::unexpected(line_error(c.absolute(), "]", c.rest()));
        node.shape = *shape;
        c.skip_blanks();
    }
    if (!c.at_end()) return std::unexpected(line_error(c.absolute(), "end of node declaration", c.rest()));
    out.push_back(GraphStatement{std::move(node)});
    return {};
}

// Indented lines right after a node declaration extend its label.
std::expected<void, ParseError> continuation_lines(LineReader& r, NodeStatement& node) {
    std::string extra;
    bool any = false;
    while (!r.at_end()) {
        auto line = read_line(r);
        if (!line) return std::unexpected(line.error());
        // read_line leaves the position alone, so a line that ends the label is still there for
        // the statement loop. Only an accepted line advances the reader.
        if (line->text.empty() || (line->text[0] != ' ' && line->text[0] != '\t')) break;
        const auto text = statement_text(*line);
        if (text.empty()) break;
        if (any) extra += '\n';
        extra += text;
        any = true;
        r.pos = line->next;
    }
    if (any) {
        // A node without label text shows its name, so the name is kept as the first line: node
        // "a" followed by an indented "more" gets "a", a line break and "more".
        std::string label = (node.label && !node.label->empty()) ? *node.label : node.name;
        label += '\n';
        label += extra;
        node.label = std::move(label);
    }
    return {};
}

}  // namespace

std::expected<std::vector<GraphStatement>, ParseError> parse_graph_statements(LineReader& r, bool nested,
                                                                             std::size_t depth) {
    std::vector<GraphStatement> out;
    for (;;) {
        auto next = next_block_line(r, nested, "graph statement");
        if (!next) return std::unexpected(next.error());
        if (!*next) return out;
        const auto& [line, stmt] = **next;
        const auto start = line.start;
        if (stmt.ends_with('{')) {
            // The "{" is tested before the arrows, so a group header with an arrow in its label
            // still opens a group.
            auto [head, label] = split_label(trim_end(stmt.substr(0, stmt.size() - 1)));
            Cursor c = cursor_over(r.src, head);
            if (!c.ident_start()) return std::unexpected(line_error(start, "group name", stmt));
            c.ident_rest();
            std::string name(head.substr(0, c.pos()));
            c.skip_blanks();
            if (!c.at_end()) return std::unexpected(line_error(c.absolute(), "end of group header", c.rest()));
            // Checked before the recursion, so the nesting of the source can't grow the call stack
            // without bound. The outer block has depth 0, and a group at depth kMaxNesting is
            // still accepted.
            if (depth + 1 > kMaxNesting) return std::unexpected(nesting_error(start, stmt));
            // The reader has to be past the header before the body is parsed, or the inner call
            // would read the same header again.
            r.pos = line.next;
            auto body = parse_graph_statements(r, true, depth + 1);
            if (!body) return std::unexpected(body.error());
            out.push_back(GraphStatement{GroupStatement{std::move(name), std::move(*body), std::move(label)}});
            continue;
        }
        if (stmt.find("->") != std::string_view::npos || stmt.find("<-") != std::string_view::npos ||
            stmt.find("--") != std::string_view::npos) {
            if (auto e = edge_statement(r.src, stmt, start, out); !e) return std::unexpected(e.error());
            r.pos = line.next;
            continue;
        }
        if (auto n = node_statement(r, stmt, start, out); !n) return std::unexpected(n.error());
        r.pos = line.next;
        // Runs after the reader has left the declaration line, and relies on node_statement having
        // just added its node as the last statement.
        if (auto cont = continuation_lines(r, std::get<NodeStatement>(out.back().v)); !cont)
            return std::unexpected(cont.error());
    }
}

}  // namespace libdiag::parse
