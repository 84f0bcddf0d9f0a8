/*
 * Turns inline nodes into a one-line debugging string. Two overloads of put call each other: one
 * writes a single node's name and contents, the other walks a list and puts a space between
 * elements. Both append to one string that describe creates, so nothing is joined afterwards.
 */
#include <fmt/format.h>

#include "md_parser/inline.hpp"

namespace md_parser {

namespace {

void put(std::string& out, const std::vector<Inline>& nodes);

void put(std::string& out, const Inline& node) {
    // Indexed by the variant's index, so the names must stay in the order of InlineNode's
    // alternatives.
    static constexpr const char* kNames[] = {"Text", "SoftBreak", "HardBreak", "Code", "Emphasis", "Strong",
                                             "StrongEmphasis", "Strikethrough", "Link", "Image", "Html",
                                             "InlineMath", "DisplayMath"};
    out.append(kNames[node.node.index()]);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The members a node has pick its form; the two breaks match no branch and print just
            // their name.
            if constexpr (requires { v.text; }) {
                out.append(fmt::format("({:?})", v.text));
            } else if constexpr (requires { v.children; }) {
                out.push_back('[');
                put(out, v.children);
                out.push_back(']');
            } else if constexpr (std::is_same_v<T, Link> || std::is_same_v<T, Image>) {
                out.append(fmt::format("({:?}", v.data.url));
                if (v.data.title) out.append(fmt::format(" title={:?}", *v.data.title));
                out.append(")[");
                put(out, v.data.children);
                out.push_back(']');
            }
        },
        node.node);
}

void put(std::string& out, const std::vector<Inline>& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) out.push_back(' ');
        put(out, nodes[i]);
    }
}

}  // namespace

std::string describe(const std::vector<Inline>& nodes) {
    std::string out;
    put(out, nodes);
    return out;
}

std::string describe(const Inline& node) {
    std::string out;
    put(out, node);
    return out;
}

}  // namespace md_parser
