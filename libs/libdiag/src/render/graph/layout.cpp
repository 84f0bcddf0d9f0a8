// Graph layout: collect the graph from the nested statements, assign layers and slots, size
// the grid from the node texts, fit it to the maximum width and centre every box in its cell.

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "content_parser/cursor.hpp"
#include "libdiag/canvas.hpp"
#include "libdiag/layout.hpp"

namespace libdiag::render::graph::layout {

using content_parser::code_points;

namespace {

// Plays two parts: the value sat_add() sticks at on overflow, and the mark for a node without a
// slot or a sort key yet. As the largest 64-bit value it sorts after every real key.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// Keeps what follows the last dot, so "a.b.c" gives "c"; a name without a dot is returned whole.
std::string default_label(std::string_view name) {
    const auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::string qualify(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// Fills the model it refers to, and does not own it. Nodes keep the order of their first
// declaration, which later decides the order inside a layer.
struct Collector {
    GraphModel& m;

    // A repeated declaration keeps the node's place in the order. It replaces the label only when
    // it brings one, but always replaces the shape, so the last shape wins.
    void declare(const std::string& name, NodeShape shape, const std::optional<std::string>& label) {
        auto [it, fresh] = m.nodes.try_emplace(name);
        if (fresh) {
            m.order.push_back(name);
            it->second.label = label ? *label : default_label(name);
        } else if (label) {
            it->second.label = *label;
        }
        it->second.shape = shape;
    }

    // Returns the sorted, duplicate-free names seen in these statements and in the groups nested
    // in them; the caller uses that list as the members of the enclosing group. An inner group is
    // recorded before its outer one, because the recursion returns first.
    std::vector<std::string> walk(const std::vector<GraphStatement>& statements, const std::string& prefix) {
        std::vector<std::string> scope;
        for (const auto& s : statements) {
            if (const auto* n = std::get_if<NodeStatement>(&s.v)) {
                auto name = qualify(prefix, n->name);
                declare(name, n->shape, n->label);
                scope.push_back(std::move(name));
            } else if (const auto* e = std::get_if<EdgeStatement>(&s.v)) {
                // An endpoint that contains a dot counts as already qualified. Inside group "a",
                // the edge from "b" to "c.d" links "a.b" to "c.d". A node declaration has no such
                // exception and always takes the prefix.
                const auto q = [&](const std::string& n) {
                    return (prefix.empty() || n.find('.') != std::string::npos) ? n : prefix + "." + n;
                };
                GraphEdge edge{q(e->from), q(e->to), e->label, e->arrow};
                // Endpoints join the scope even when no statement declares them, so an edge alone
                // can make a node a member of the group. The copies must be taken before the edge
                // is moved.
                scope.push_back(edge.from);
                scope.push_back(edge.to);
                m.edges.push_back(std::move(edge));
            } else {
                const auto& g = std::get<GroupStatement>(s.v);
                auto members = walk(g.statements, qualify(prefix, g.name));
                // Copy the members upwards before the next line moves them into the group.
                scope.insert(scope.end(), members.begin(), members.end());
                m.groups.push_back(GraphGroup{std::move(members), g.label});
            }
        }
        // std::unique drops only neighbouring duplicates, so the sort has to come first.
        std::sort(scope.begin(), scope.end());
        scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
        return scope;
    }
};

// Returns at least one line: an empty label gives one empty line, and "a\n" gives "a" and an empty
// line. The views point into the label, which must outlive them unchanged.
std::vector<std::string_view> split_lines(std::string_view label) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    for (;;) {
        const auto nl = label.find('\n', i);
        if (nl == std::string_view::npos) {
            lines.push_back(label.substr(i));
            return lines;
        }
        lines.push_back(label.substr(i, nl - i));
        i = nl + 1;
    }
}

// An unsigned sum that wraps is smaller than either operand, which is how the overflow is noticed.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? kNone : a + b; }

// Bytes of qualified names as the Collector will hold them: `prefix` is the length of the
// enclosing groups' prefix (0 at the top), `copies` the graph's own copy plus one per group.
struct NameBytes {
    std::uint64_t total = 0;

    // The product is taken in 128 bits so that it cannot wrap before the comparison. The
    // subtraction relies on total being within the limit, which holds until the first failure;
    // callers therefore stop as soon as this returns false.
    bool add(std::uint64_t length, std::uint64_t copies) {
        const unsigned __int128 bytes = static_cast<unsigned __int128>(length) * copies;
        if (bytes > kMaxNameBytes - total) {
            total = kMaxNameBytes + 1;
            return false;
        }
        total += static_cast<std::uint64_t>(bytes);
        return true;
    }

    // Follows the naming rules of Collector::walk() with lengths only, and must change together
    // with it. A node "ab" in a top-level group "g" counts as "g.ab", 4 bytes, in 2 copies, so 8
    // bytes. Names that occur several times are counted each time.
    bool walk(const std::vector<GraphStatement>& statements, std::uint64_t prefix, std::uint64_t copies) {
        const auto qualified = [&](std::uint64_t name) { return prefix == 0 ? name : prefix + 1 + name; };
        for (const auto& s : statements) {
            if (const auto* n = std::get_if<NodeStatement>(&s.v)) {
                if (!add(qualified(n->name.size()), copies)) return false;
            } else if (const auto* e = std::get_if<EdgeStatement>(&s.v)) {
                for (const auto* name : {&e->from, &e->to}) {
                    const bool dotted = name->find('.') != std::string::npos;
                    if (!add(dotted ? name->size() : qualified(name->size()), copies)) return false;
                }
            } else {
                const auto& g = std::get<GroupStatement>(s.v);
                if (!walk(g.statements, qualified(g.name.size()), copies + 1)) return false;
            }
        }
        return true;
    }
};

}  // namespace

// An empty result means the names fit. Only lengths are summed, so the check builds none of the
// long names it measures.
std::string names_too_large(const Graph& graph) {
    if (NameBytes{}.walk(graph.statements, 0, 1)) return {};
    return fmt::format("diagram too large to lay out: its qualified node names pass {} bytes", kMaxNameBytes);
}

// The marks add up to four characters, so the text must be measured after this call, not before.
std::string decorate(std::string_view text, NodeShape shape) {
    const char* before = "";
    const char* after = "";
    switch (shape) {
        case NodeShape::Box: break;
        case NodeShape::Diamond: before = "< ", after = " >"; break;
        case NodeShape::Circle: before = "( ", after = " )"; break;
        case NodeShape::Dot: before = "* "; break;
        case NodeShape::Cylinder: before = "= ", after = " ="; break;
        case NodeShape::Cloud: before = "~ ", after = " ~"; break;
        case NodeShape::Person: before = "@ "; break;
    }
    std::string out(before);
    out += text;
    out += after;
    return out;
}

// The cap counts code points and includes the ellipsis: "abcdef" with cap 4 becomes "abc" plus the
// ellipsis. A cap of 0 means no limit.
std::string truncate(std::string_view text, std::uint64_t cap) {
    if (cap == 0 || code_points(text) <= cap) return std::string(text);
    std::string out(content_parser::first_code_points(text, cap - 1));
    out += "\u2026";
    return out;
}

// Returns nullopt for a graph without nodes. All layering is done as if the graph ran right or
// down; Left and Up are mirrored only after the sizes are settled.
std::optional<GraphLayout> layout(const Graph& graph, std::uint64_t max_width, std::uint64_t max_height) {
    GraphLayout out;
    GraphModel& m = out.graph;
    Collector{m}.walk(graph.statements, "");
    // Endpoints that were never declared become plain boxes here. After this loop every endpoint
    // is in the node order, which the index lookups below depend on.
    for (const auto& e : m.edges) {
        for (const auto* name : {&e.from, &e.to}) {
            if (m.nodes.try_emplace(*name, NodeDecl{default_label(*name), NodeShape::Box}).second)
                m.order.push_back(*name);
        }
    }
    const std::size_t n = m.order.size();
    if (n == 0) return std::nullopt;
    out.horizontal = graph.direction == Direction::Right || graph.direction == Direction::Left;
    out.reversed = graph.direction == Direction::Left || graph.direction == Direction::Up;

    // The keys are views into the strings of m.order, so that vector must not grow or change while
    // the index is in use.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) index.emplace(m.order[i], i);
    struct E {
        std::size_t from, to;
    };
    std::vector<E> edges;
    edges.reserve(m.edges.size());
    // Entry k here belongs to m.edges[k]; later loops use the same k to reach the arrow and the
    // label.
    for (const auto& e : m.edges) edges.push_back({index.at(e.from), index.at(e.to)});

    // Successors, and cycles broken by an iterative depth-first search.
    std::vector<std::vector<std::size_t>> succ(n);
    // A Backward edge is followed from its `to` end to its `from` end, so the node the arrow
    // leaves gets the earlier layer.
    for (std::size_t k = 0; k < edges.size(); ++k) {
        if (m.edges[k].arrow == EdgeArrow::Backward) succ[edges[k].to].push_back(edges[k].from);
        else succ[edges[k].from].push_back(edges[k].to);
    }
    std::vector<std::uint8_t> state(n, 0);  // 0 unvisited, 1 open, 2 done
    std::vector<E> kept;
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    for (std::size_t root = 0; root < n; ++root) {
        if (state[root] != 0) continue;
        state[root] = 1;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            auto& [u, next] = stack.back();
            if (next == succ[u].size()) {
                state[u] = 2;
                stack.pop_back();
                continue;
            }
            // The references u and next point into the top of the stack. The counter must advance,
            // and u must be read, before the push below, which may reallocate the stack.
            const std::size_t v = succ[u][next++];
            if (state[v] == 0) {
                kept.push_back({u, v});
                state[v] = 1;
                stack.push_back({v, 0});
            } else if (state[v] == 2) {
                kept.push_back({u, v});
            }
        }
    }

    // Longest-path layers. The kept edges are acyclic, so repeated relaxation passes settle on
    // the longest path to every node; one pass in topological order reaches the same layers.
    std::vector<std::uint64_t> layer(n, 0);
    {
        std::vector<std::vector<std::size_t>> out_edges(n);
        std::vector<std::size_t> indegree(n, 0);
        for (const auto& e : kept) {
            out_edges[e.from].push_back(e.to);
            ++indegree[e.to];
        }
        std::vector<std::size_t> ready;
        for (std::size_t v = 0; v < n; ++v)
            if (indegree[v] == 0) ready.push_back(v);
        // A node becomes ready only after all its kept predecessors are done, so its layer is
        // final when popped and the popping order does not matter. With a to b, b to c and a to c,
        // node c gets max(1, 2) = 2.
        while (!ready.empty()) {
            const auto u = ready.back();
            ready.pop_back();
            for (auto v : out_edges[u]) {
                layer[v] = std::max(layer[v], layer[u] + 1);
                if (--indegree[v] == 0) ready.push_back(v);
            }
        }
    }
    // Safe to dereference, since the empty graph has already returned.
    const std::uint64_t layer_count = *std::max_element(layer.begin(), layer.end()) + 1;
    std::vector<std::vector<std::size_t>> layers(layer_count);
    for (std::size_t i = 0; i < n; ++i) layers[layer[i]].push_back(i);

    // Slots: one ordering pass by the mean slot of the predecessors.
    std::vector<std::vector<std::size_t>> pred(n);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        if (m.edges[k].arrow == EdgeArrow::Backward) pred[edges[k].from].push_back(edges[k].to);
        else pred[edges[k].to].push_back(edges[k].from);
    }
    std::vector<std::uint64_t> slot(n, kNone);
    std::uint64_t slot_count = 0;
    for (std::uint64_t l = 0; l < layer_count; ++l) {
        auto& nodes = layers[l];
        if (l == 0) {
            for (std::size_t i = 0; i < nodes.size(); ++i) slot[nodes[i]] = i;
        } else {
            std::vector<std::pair<std::uint64_t, std::size_t>> keyed;  // (key or kNone, node)
            keyed.reserve(nodes.size());
            for (auto v : nodes) {
                unsigned __int128 sum = 0;
                std::uint64_t count = 0;
                for (auto p : pred[v]) {
                    if (slot[p] != kNone) {
                        sum += slot[p];
                        ++count;
                    }
                }
                // The mean is rounded down: predecessors in slots 0 and 1 give key 0.
                keyed.push_back({count ? static_cast<std::uint64_t>(sum / count) : kNone, v});
            }
            // Stability keeps nodes with equal keys in their order of first appearance, so the
            // same input gives the same layout.
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::uint64_t next = 0;
            // The key is the wanted slot; a taken one moves the node to the next free slot. Keys
            // 0, 0 and 3 give slots 0, 1 and 3. Slots thus rise strictly within a layer, and no
            // two nodes share a cell.
            for (auto& [key, v] : keyed) {
                slot[v] = (key == kNone || key < next) ? next : key;
                next = slot[v] + 1;
            }
        }
        for (auto v : nodes) slot_count = std::max(slot_count, slot[v] + 1);
    }

    // Grid and first sizes.
    const std::uint64_t cols = out.horizontal ? layer_count : slot_count;
    const std::uint64_t rows = out.horizontal ? slot_count : layer_count;
    const auto col_of = [&](std::size_t v) { return out.horizontal ? layer[v] : slot[v]; };
    const auto row_of = [&](std::size_t v) { return out.horizontal ? slot[v] : layer[v]; };
    // A row is at least 3 cells high: one line of text and a border cell above and below.
    std::vector<std::uint64_t> colw(cols, 0), rowh(rows, 3);
    std::vector<std::vector<std::string_view>> node_lines(n);
    for (std::size_t v = 0; v < n; ++v) {
        const auto& decl = m.nodes.at(m.order[v]);
        node_lines[v] = split_lines(decl.label);
        std::uint64_t w = 0;
        // Only a single line carries the shape marks. Several lines are trimmed in place instead,
        // so the boxes built further down use the same trimmed text that is measured here.
        if (node_lines[v].size() == 1) {
            w = code_points(decorate(node_lines[v][0], decl.shape));
        } else {
            for (auto& line : node_lines[v]) {
                line = content_parser::trim(line);
                w = std::max(w, code_points(line));
            }
        }
        auto& c = colw[col_of(v)];
        // The minimum of 1 keeps a column usable when its labels are empty.
        c = std::max({c, w, std::uint64_t{1}});
        auto& r = rowh[row_of(v)];
        r = std::max(r, static_cast<std::uint64_t>(node_lines[v].size()) + 2);
    }

    // Gaps, and fitting to the maximum width.
    std::uint64_t base = 4;
    for (auto w : colw) base = sat_add(base, w + 4);
    std::vector<std::uint64_t> gaps(cols > 0 ? cols - 1 : 0, 6);
    // Edge labels widen a gap only where layers are columns and the edge joins neighbouring
    // layers. A 5-character label asks for 8 cells, while one of up to 3 fits the default 6.
    if (out.horizontal) {
        for (std::size_t k = 0; k < m.edges.size(); ++k) {
            if (!m.edges[k].label) continue;
            const auto a = layer[edges[k].from], b = layer[edges[k].to];
            if (a + 1 == b || b + 1 == a) {
                auto& g = gaps[std::min(a, b)];
                g = std::max(g, code_points(*m.edges[k].label) + 3);
            }
        }
    }
    const auto gap_sum = [&] {
        std::uint64_t s = 0;
        for (auto g : gaps) s = sat_add(s, g);
        return s;
    };
    // Too wide: the gaps give way before the text does. Each shrinks in proportion but not below
    // 2, so gaps of 6 and 12 with 9 cells available become 3 and 6. With two or more columns the
    // sum is never zero.
    if (sat_add(base, gap_sum()) > max_width && cols >= 2) {
        const auto available = sub0(max_width, base);
        const auto sum = gap_sum();
        for (auto& g : gaps) {
            const auto scaled = static_cast<std::uint64_t>(static_cast<unsigned __int128>(g) * available / sum);
            g = std::clamp<std::uint64_t>(scaled, 2, g);
        }
    }
    // Still too wide with the reduced gaps: cap every column alike. For a width of 40, two columns
    // and a gap of 2, the cap is (40 - 2 - 8 - 4) / 2 = 13. Narrower columns keep their width. The
    // cap never falls below 1, so a very small maximum can still be exceeded.
    if (sat_add(base, gap_sum()) > max_width) {
        const auto cap = std::max<std::uint64_t>(sub0(max_width, sat_add(gap_sum(), sat_add(4 * cols, 4))) / cols, 1);
        for (auto& w : colw) w = std::max<std::uint64_t>(std::min(w, cap), 1);
    }
    std::uint64_t row_sum = 0;
    for (auto h : rowh) row_sum = sat_add(row_sum, h);
    // Height is fitted only by this one step from 3 to 2; rows themselves are not shortened.
    const std::uint64_t row_gap = (rows >= 2 && max_height < sat_add(row_sum, 3 * rows + 1)) ? 2 : 3;

    // Boxes.
    for (std::size_t v = 0; v < n; ++v) {
        const auto& decl = m.nodes.at(m.order[v]);
        // At least 1 for any column that holds a node, so truncate() never takes it for its "no
        // limit" value 0.
        const auto cap = colw[col_of(v)];
        NodeBox box;
        if (node_lines[v].size() == 1) {
            box.lines.push_back(truncate(decorate(node_lines[v][0], decl.shape), cap));
        } else {
            for (auto line : node_lines[v]) box.lines.push_back(truncate(line, cap));
        }
        box.text_width = 1;
        for (const auto& line : box.lines) box.text_width = std::max(box.text_width, code_points(line));
        // Two cells on each side of the text. The box follows its own text, so it may be narrower
        // than its column.
        box.width = box.text_width + 4;
        box.height = box.lines.size() + 2;
        out.boxes.emplace(m.order[v], std::move(box));
    }

    // Final tracks, direction and offsets.
    std::vector<std::uint64_t> widths(cols), heights(rows, 3);
    for (std::uint64_t c = 0; c < cols; ++c) widths[c] = colw[c] + 4;
    for (std::size_t v = 0; v < n; ++v) {
        auto& h = heights[row_of(v)];
        h = std::max(h, out.boxes.at(m.order[v]).height);
    }
    std::vector<std::uint64_t> grid_col(n), grid_row(n);
    for (std::size_t v = 0; v < n; ++v) {
        grid_col[v] = col_of(v);
        grid_row[v] = row_of(v);
    }
    // Widths, gaps and column numbers must be mirrored together, or a gap widened for a label
    // would end up between the wrong layers. With 3 columns, layer 0 moves to column 2. Up has no
    // gaps to mirror, since its row gap is uniform.
    if (graph.direction == Direction::Left) {
        std::reverse(widths.begin(), widths.end());
        std::reverse(gaps.begin(), gaps.end());
        for (std::size_t v = 0; v < n; ++v) grid_col[v] = cols - 1 - layer[v];
    } else if (graph.direction == Direction::Up) {
        std::reverse(heights.begin(), heights.end());
        for (std::size_t v = 0; v < n; ++v) grid_row[v] = rows - 1 - layer[v];
    }
    // Offsets are running sums: widths 9 and 11 with a gap of 6 start at 0 and 15.
    out.col_x.assign(cols, 0);
    for (std::uint64_t c = 0; c + 1 < cols; ++c) out.col_x[c + 1] = out.col_x[c] + widths[c] + gaps[c];
    out.row_y.assign(rows, 0);
    for (std::uint64_t r = 0; r + 1 < rows; ++r) out.row_y[r + 1] = out.row_y[r] + heights[r] + row_gap;

    // Placement, layer by layer.
    out.positions.reserve(n);
    for (const auto& nodes : layers) {
        for (auto v : nodes) {
            const auto& box = out.boxes.at(m.order[v]);
            const auto c = grid_col[v], r = grid_row[v];
            // Halving rounds down, so an odd spare cell falls to the right or below: a box of 8 in
            // a column of 11 moves in by 1.
            const Point p{out.col_x[c] + sub0(widths[c], box.width) / 2, out.row_y[r] + sub0(heights[r], box.height) / 2};
            out.positions.emplace(m.order[v], p);
            // The extent reaches 2 cells past the farthest box edge.
            out.width = std::max(out.width, p.x + box.width + 2);
            out.height = std::max(out.height, p.y + box.height + 2);
        }
    }
    return out;
}

}  // namespace libdiag::render::graph::layout
