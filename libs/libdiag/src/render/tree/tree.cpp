// Tree diagrams as indented text with box-drawing connectors.

#include "libdiag/render.hpp"

namespace libdiag::render::tree {

// The node's own line is added before its children's, which puts the lines in reading order.
void render_node(const TreeNode& node, const std::string& prefix, bool last, std::vector<std::string>& lines) {
    lines.push_back(prefix + (last ? "└── " : "├── ") + (node.label ? *node.label : node.name));
    // Below a last child nothing follows, so its column stays blank; otherwise the bar runs on to
    // the next sibling. Both pieces are four cells wide, which keeps levels aligned.
    const std::string child_prefix = prefix + (last ? "    " : "│   ");
    for (std::size_t i = 0; i < node.children.size(); ++i)
        render_node(node.children[i], child_prefix, i + 1 == node.children.size(), lines);
}

std::string render_text(const Tree& diagram) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < diagram.roots.size(); ++i)
        render_node(diagram.roots[i], "", i + 1 == diagram.roots.size(), lines);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Separators go between lines, so there is no final newline.
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace libdiag::render::tree
