// The graph SVG writer: cells to pixels, straight or elbowed edges between the boxes, and
// every text escaped.

#include <charconv>
#include <cmath>

#include "libdiag/render.hpp"

namespace libdiag::render::graph::svg {

using layout::GraphLayout;

namespace {

// Fixed notation, one decimal: every value the writer formats is a multiple of 0.5.
void num(std::string& out, double v) {
    // std::to_chars ignores the locale, so the decimal separator is always a point, as SVG needs.
    // Pixel values derived from 64-bit cell counts stay near 21 digits, well within the buffer.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    out.append(buf, r.ptr);
}

std::string n(double v) {
    std::string s;
    num(s, v);
    return s;
}

// A node's box in pixels: its four edges, its size and its centre, all filled in by px().
struct Px {
    double L, T, W, H, R, B, CX, CY;
};

// One cell is 9 pixels wide and 18 high, and the drawing starts 20 pixels in. A box at column cell
// 15 with width 9 gets L = 155, W = 81, R = 236 and CX = 195.5.
Px px(const layout::Point& p, const layout::NodeBox& b) {
    Px r{};
    r.L = 20.0 + 9.0 * static_cast<double>(p.x);
    r.T = 20.0 + 18.0 * static_cast<double>(p.y);
    r.W = 9.0 * static_cast<double>(b.width);
    r.H = 18.0 * static_cast<double>(b.height);
    r.R = r.L + r.W;
    r.B = r.T + r.H;
    r.CX = r.L + r.W / 2;
    r.CY = r.T + r.H / 2;
    return r;
}

// Coordinates are multiples of 0.5, so aligned centres agree and others differ by at least 0.5;
// the tiny tolerance only has to tell these two cases apart.
bool same(double a, double b) { return std::fabs(a - b) < 0x1p-52; }

// Writes a tag straight into the output while it is being built. Attributes must come before the
// closing call, and one of empty(), open() or text() has to end the tag, because no destructor
// does it. Neither attribute values nor text are escaped here.
struct Element {
    std::string& out;
    Element(std::string& o, int indent, std::string_view name) : out(o) {
        out.append(static_cast<std::size_t>(indent), ' ');
        out += '<';
        out += name;
    }
    Element& attr(std::string_view name, std::string_view value) {
        out += ' ';
        out += name;
        out += "=\"";
        out += value;
        out += '"';
        return *this;
    }
    void empty() { out += "/>\n"; }
    // Leaves the element open; the caller writes the end tag itself.
    void open() { out += ">\n"; }
    // The name must repeat the one given to the constructor, since it is not stored. Content has
    // to arrive escaped.
    void text(std::string_view name, std::string_view content) {
        out += '>';
        out += content;
        out += "</";
        out += name;
        out += ">\n";
    }
};

}  // namespace

// Besides the five special characters, the characters that XML 1.0 cannot hold at all (the C0
// controls other than tab, line feed and carriage return, and U+FFFE and U+FFFF) become U+FFFD,
// so that a label with such a character still gives a well-formed document.
std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is sound for UTF-8, because the bytes of a multi-byte character are all
    // 0x80 or above and cannot match the special characters.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative,
                // pass as below 0x20 and break every non-ASCII character.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    out += "\uFFFD";
                } else if (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' &&
                           (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
                    out += "\uFFFD";
                    // The sequence EF BF BE or EF BF BF is three bytes long; the loop's own
                    // increment skips the third.
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Elements are painted in document order: background, group frames, edges, then nodes. The filled
// node shapes therefore cover whatever runs beneath them, and changing the order changes the
// picture.
std::string to_svg(const GraphLayout& layout) {
    std::string out;
    out.reserve(4096 + layout.graph.order.size() * 200 + layout.graph.edges.size() * 120);
    // The XML declaration ends in "?>", which none of the closing calls writes, so it is added by
    // hand.
    Element(out, 0, "?xml").attr("version", "1.0").attr("encoding", "UTF-8");
    out += "?>\n";
    // The extra 40 pixels are the 20-pixel offset of px() on both sides.
    Element(out, 0, "svg")
        .attr("xmlns", "http://www.w3.org/2000/svg")
        .attr("width", n(9.0 * static_cast<double>(layout.width) + 40))
        .attr("height", n(18.0 * static_cast<double>(layout.height) + 40))
        .open();
    out += "  <defs>\n";
    Element(out, 4, "marker").attr("id", "arr").attr("markerWidth", "10").attr("markerHeight", "7").attr("refX", "9")
        .attr("refY", "3.5").attr("orient", "auto").open();
    Element(out, 6, "polygon").attr("points", "0 0, 10 3.5, 0 7").attr("fill", "#555").empty();
    out += "    </marker>\n";
    // The auto-start-reverse orientation turns the marker half round at the start of a path, so
    // the same triangle points out of the path there. The edges refer to both markers by id.
    Element(out, 4, "marker").attr("id", "arr-rev").attr("markerWidth", "10").attr("markerHeight", "7")
        .attr("refX", "1").attr("refY", "3.5").attr("orient", "auto-start-reverse").open();
    Element(out, 6, "polygon").attr("points", "0 0, 10 3.5, 0 7").attr("fill", "#555").empty();
    out += "    </marker>\n";
    out += "  </defs>\n";
    out += "  <style>rect.node { fill: #fff; stroke: #333; stroke-width: 1.5; } ellipse.node { fill: #fff; stroke: "
           "#333; stroke-width: 1.5; } polygon.node { fill: #fff; stroke: #333; stroke-width: 1.5; } rect.group { "
           "fill: none; stroke: #aaa; stroke-width: 1; stroke-dasharray: 6,3; } text.node-label { font: 13px "
           "monospace; fill: #111; dominant-baseline: central; } path.edge { fill: none; stroke: #555; "
           "stroke-width: 1.5; } text.edge-label { font: 11px sans-serif; fill: #777; }</style>\n";
    Element(out, 2, "rect").attr("width", "100%").attr("height", "100%").attr("fill", "#fafafa").empty();

    // Returns false, leaving p and cell alone, when the name lacks a position or a box; groups and
    // edges then skip it. The cell is handed out as well because edge routing compares grid
    // positions.
    const auto find = [&](const std::string& name, Px& p, layout::Point* cell = nullptr) {
        auto pi = layout.positions.find(name);
        auto bi = layout.boxes.find(name);
        if (pi == layout.positions.end() || bi == layout.boxes.end()) return false;
        p = px(pi->second, bi->second);
        if (cell) *cell = pi->second;
        return true;
    };

    // A frame is the bounding box of its members plus 10 pixels on each side, so it can also
    // enclose other nodes that lie between them. Members from 155 to 236 give x = 145 and width
    // 101. A group without placed members draws nothing.
    for (const auto& g : layout.graph.groups) {
        bool any = false;
        double minL = 0, minT = 0, maxR = 0, maxB = 0;
        for (const auto& m : g.members) {
            Px p;
            if (!find(m, p)) continue;
            // The first member sets the bounds; starting from the zeros would pull the left and
            // top edges to 0.
            if (!any) {
                minL = p.L, minT = p.T, maxR = p.R, maxB = p.B;
                any = true;
            } else {
                minL = std::min(minL, p.L), minT = std::min(minT, p.T);
                maxR = std::max(maxR, p.R), maxB = std::max(maxB, p.B);
            }
        }
        if (!any) continue;
        Element(out, 2, "rect").attr("class", "group").attr("x", n(minL - 10)).attr("y", n(minT - 10))
            .attr("width", n(maxR - minL + 20)).attr("height", n(maxB - minT + 20)).empty();
        if (g.label)
            Element(out, 2, "text").attr("class", "edge-label").attr("x", n(minL - 2)).attr("y", n(minT + 4))
                .text("text", escape_xml(*g.label));
    }

    std::string d;
    for (const auto& e : layout.graph.edges) {
        Px s, t;
        layout::Point sc, tc;
        if (!find(e.from, s, &sc) || !find(e.to, t, &tc)) continue;
        double Px_ = 0, Py = 0, Qx = 0, Qy = 0;
        bool back = false;
        // An edge leaves the side of the source that faces the flow and enters the opposite side
        // of the target. It counts as back when the target lies against the flow. That covers
        // edges closing a cycle, and Backward edges whose `to` end layout() put in an earlier
        // layer.
        if (layout.horizontal && !layout.reversed) Px_ = s.R, Py = s.CY, Qx = t.L, Qy = t.CY, back = sc.x > tc.x;
        else if (layout.horizontal) Px_ = s.L, Py = s.CY, Qx = t.R, Qy = t.CY, back = sc.x < tc.x;
        else if (!layout.reversed) Px_ = s.CX, Py = s.B, Qx = t.CX, Qy = t.T, back = sc.y > tc.y;
        else Px_ = s.CX, Py = s.T, Qx = t.CX, Qy = t.B, back = sc.y < tc.y;
        double Ax = 0, Ay = 0;
        d.clear();
        if (layout.horizontal) {
            if (back) {
                // A back edge would cross the boxes in between if drawn directly, so it dips 18
                // pixels, one cell row, below the lower of its two boxes and comes up into the
                // target from underneath.
                const double Y = std::max(s.B, t.B) + 18;
                d = "M " + n(s.CX) + "," + n(s.B) + " V " + n(Y) + " H " + n(t.CX) + " V " + n(t.B);
                Ax = Px_ + 4.5, Ay = Y - 4;
            } else if (same(Py, Qy)) {
                d = "M " + n(Px_) + "," + n(Py) + " H " + n(Qx);
                Ax = Px_ + 4.5, Ay = Py - 4;
            } else {
                // The bend sits half a cell outside the source, to its left when the flow is
                // mirrored, and the long stretch then runs at the target's height.
                const double X = layout.reversed ? Px_ - 4.5 : Px_ + 4.5;
                d = "M " + n(Px_) + "," + n(Py) + " H " + n(X) + " V " + n(Qy) + " H " + n(Qx);
                if (layout.reversed) Ax = Px_ - 9, Ay = Py - 4;
                else Ax = Px_ + 4.5, Ay = Py - 4;
            }
        } else {
            if (back) {
                // The vertical counterpart: back edges go round the right-hand side, 18 pixels
                // beyond the wider reach of the two boxes.
                const double X = std::max(s.R, t.R) + 18;
                d = "M " + n(s.R) + "," + n(s.CY) + " H " + n(X) + " V " + n(t.CY) + " H " + n(t.R);
                Ax = X - 4, Ay = Py - 4.5;
            } else if (same(Px_, Qx)) {
                d = "M " + n(Px_) + "," + n(Py) + " V " + n(Qy);
                Ax = Px_ + 4, Ay = Py + 9;
            } else {
                // Half a cell row from the source, 9 pixels, so the sideways stretch lies in the
                // gap between rows, which is at least 2 cells or 36 pixels.
                const double Y = layout.reversed ? Py - 9 : Py + 9;
                d = "M " + n(Px_) + "," + n(Py) + " V " + n(Y) + " H " + n(Qx) + " V " + n(Qy);
                Ax = Px_ + 4, Ay = Y - 4;
            }
        }
        Element path(out, 2, "path");
        path.attr("class", "edge").attr("d", d);
        // The path always runs from `from` to `to`, whatever the arrow, so a Backward head belongs
        // at the start. An arrow value outside these three gets no head.
        if (e.arrow == EdgeArrow::Backward || e.arrow == EdgeArrow::Both) path.attr("marker-start", "url(#arr-rev)");
        if (e.arrow == EdgeArrow::Forward || e.arrow == EdgeArrow::Both) path.attr("marker-end", "url(#arr)");
        path.empty();
        if (e.label)
            Element(out, 2, "text").attr("class", "edge-label").attr("x", n(Ax)).attr("y", n(Ay))
                .text("text", escape_xml(*e.label));
    }

    // The lookups use at() and throw on a missing name; layout() gives every name in the order
    // both a box and a position.
    for (const auto& name : layout.graph.order) {
        const auto& decl = layout.graph.nodes.at(name);
        const auto& box = layout.boxes.at(name);
        const Px p = px(layout.positions.at(name), box);
        // The shapes without a case of their own share the rectangle, and only Box gets rounded
        // corners. What tells the others apart is the marks decorate() put into single-line
        // labels.
        switch (decl.shape) {
            case NodeShape::Diamond:
                Element(out, 2, "polygon").attr("class", "node")
                    .attr("points", n(p.CX) + "," + n(p.T) + " " + n(p.R) + "," + n(p.CY) + " " + n(p.CX) + "," +
                                        n(p.B) + " " + n(p.L) + "," + n(p.CY))
                    .empty();
                break;
            case NodeShape::Circle:
                Element(out, 2, "ellipse").attr("class", "node").attr("cx", n(p.CX)).attr("cy", n(p.CY))
                    .attr("rx", n(p.W / 2)).attr("ry", n(p.H / 2)).empty();
                break;
            default:
                Element(out, 2, "rect").attr("class", "node").attr("x", n(p.L)).attr("y", n(p.T))
                    .attr("width", n(p.W)).attr("height", n(p.H))
                    .attr("rx", decl.shape == NodeShape::Box ? "3" : "0").empty();
        }
        if (box.lines.size() == 1) {
            Element(out, 2, "text").attr("class", "node-label").attr("x", n(p.CX)).attr("y", n(p.CY))
                .attr("text-anchor", "middle").text("text", escape_xml(box.lines[0]));
        } else {
            // Several lines are left-aligned two cells in, matching the padding in the box width.
            // The first is centred at T + 27, the middle of the second cell row, since the top row
            // is border.
            for (std::size_t i = 0; i < box.lines.size(); ++i)
                Element(out, 2, "text").attr("class", "node-label").attr("x", n(p.L + 18))
                    .attr("y", n(p.T + 18.0 * static_cast<double>(i + 1) + 9)).text("text", escape_xml(box.lines[i]));
        }
    }
    out += "</svg>\n";
    return out;
}

}  // namespace libdiag::render::graph::svg
