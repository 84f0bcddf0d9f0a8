// Edge routing on the character canvas: fixed orthogonal routes chosen by the positions of
// the two boxes, detours along the first free row or column, labels written last.

#include <algorithm>

#include "content_parser/cursor.hpp"
#include "libdiag/render.hpp"

namespace libdiag::render::graph::edges {

using layout::GraphLayout;
using u64 = std::uint64_t;

namespace {

// Draws edges one at a time and keeps their labels for later. rects must hold the boxes before the
// first route call, because free_row and free_column read it. Canvas and layout are held by
// reference and must outlive the router.
struct Router {
    Canvas& cv;
    const GraphLayout& lay;

    struct Pending {
        u64 x, y;
        std::string text;
    };
    // Filled by route in edge order and written by route_edges after the last edge.
    std::vector<Pending> labels;
    // Boxes as plain rectangles for the free row and column searches.
    struct Rect {
        u64 x, y, w, h;
    };
    std::vector<Rect> rects;

    // Cells a … end − 1 of row y / column x.
    void hrun(u64 y, u64 a, u64 end, char32_t c = U'─') {
        // Runs are clipped at the canvas edge, and one whose end is not beyond its start draws
        // nothing, so callers need not test for empty runs.
        for (u64 x = a; x < end && x < cv.width(); ++x) cv.set(x, y, c);
    }
    void vrun(u64 x, u64 a, u64 end, char32_t c = U'│') {
        for (u64 y = a; y < end && y < cv.height(); ++y) cv.set(x, y, c);
    }

    // Index of the last column starting at or before x, or 0 if x lies before the first. col_x
    // must be in ascending order. With starts 0, 10 and 20, x = 10 gives 1 and x = 9 gives 0.
    u64 col_of(u64 x) const {
        auto it = std::upper_bound(lay.col_x.begin(), lay.col_x.end(), x);
        return it == lay.col_x.begin() ? 0 : static_cast<u64>(it - lay.col_x.begin()) - 1;
    }
    u64 row_of(u64 y) const {
        auto it = std::upper_bound(lay.row_y.begin(), lay.row_y.end(), y);
        return it == lay.row_y.begin() ? 0 : static_cast<u64>(it - lay.row_y.begin()) - 1;
    }
    // Looks at the boxes that touch columns a to b - 1 and returns a row below the lowest of them.
    // r.y + r.h is already the first row under a box, so the extra 1 leaves a row between for an
    // arrow head. Boxes ending at rows 3 and 8 give 9; with no box in range the result is 1.
    u64 free_row(u64 a, u64 b) const {
        u64 best = 0;
        for (const auto& r : rects)
            if (r.x < b && r.x + r.w > a) best = std::max(best, r.y + r.h);
        return best + 1;
    }
    // The same search turned sideways: a column to the right of the boxes that touch rows a to b -
    // 1, with one cell left between.
    u64 free_column(u64 a, u64 b) const {
        u64 best = 0;
        for (const auto& r : rects)
            if (r.y < b && r.y + r.h > a) best = std::max(best, r.x + r.w);
        return best + 1;
    }
    void label(u64 x, u64 y, std::string_view text) { labels.push_back({x, y, std::string(text)}); }
    void cut_label(u64 x, u64 y, std::string_view text, u64 n) {
        labels.push_back({x, y, std::string(content_parser::first_code_points(text, n))});
    }

    // Chooses one of six fixed shapes, H1 to H3 for horizontal layouts and V1 to V3 for vertical
    // ones, from the relative position of the two boxes. Lines go down first and arrow heads
    // replace cells of them, so the order of the calls matters. An edge whose ends lack a position
    // or a box is not drawn.
    void route(const layout::GraphEdge& e, Direction dir) {
        auto fp = lay.positions.find(e.from), tp = lay.positions.find(e.to);
        auto fb = lay.boxes.find(e.from), tb = lay.boxes.find(e.to);
        if (fp == lay.positions.end() || tp == lay.positions.end() || fb == lay.boxes.end() || tb == lay.boxes.end())
            return;
        const u64 fx = fp->second.x, fy = fp->second.y, fw = fb->second.width, fh = fb->second.height;
        const u64 tx = tp->second.x, ty = tp->second.y, tw = tb->second.width, th = tb->second.height;
        // Integer centres: a box at 0 that is 5 wide has its centre in column 2, the third one.
        const u64 cxf = fx + fw / 2, cyf = fy + fh / 2, cxt = tx + tw / 2, cyt = ty + th / 2;
        const bool from_head = e.arrow == EdgeArrow::Backward || e.arrow == EdgeArrow::Both;
        const bool to_head = e.arrow == EdgeArrow::Forward || e.arrow == EdgeArrow::Both;
        const std::string_view text = e.label ? std::string_view(*e.label) : std::string_view();
        const bool has_label = e.label.has_value();
        const u64 n = content_parser::code_points(text);

        if (dir == Direction::Right || dir == Direction::Left) {
            const u64 cf = col_of(fx), ct = col_of(tx);
            // The target starts left of the source: the edge drops from the source's left bottom
            // corner, runs below the boxes and rises to the target's right bottom corner. With the
            // target at 0, 5 wide, and the source at 10, it uses columns 10 and 4 and fills 5 to 9
            // between them.
            if (tx < fx) {  // H1
                const u64 Y = free_row(tx, std::max(fx + fw, tx + tw));
                if (from_head) {
                    cv.set(fx, fy + fh, U'v');
                    vrun(fx, fy + fh + 1, Y);
                } else {
                    vrun(fx, fy + fh, Y);
                }
                const u64 tcol = tx + tw - 1;
                if (to_head) {
                    cv.set(tcol, ty + th, U'^');
                    vrun(tcol, ty + th + 1, Y);
                } else {
                    vrun(tcol, ty + th, Y);
                }
                hrun(Y, tx + tw, fx);
                cv.set(fx, Y, U'┘');
                cv.set(tcol, Y, U'└');
                if (has_label) label(tx + tw + 1, Y, text);
            } else if (ct >= cf + 2) {  // H2
                // The descent stands two cells before the next column, but never inside a source
                // box that is wider than that leaves room for.
                const u64 x1 = std::max(sub0(lay.col_x[cf + 1], 2), fx + fw);
                const u64 x2 = sub0(lay.col_x[ct], 2);
                const u64 Y = free_row(fx, tx + tw);
                hrun(cyf, fx + fw, x1);
                if (from_head) cv.set(fx + fw, cyf, U'<');
                cv.put_corner(x1, cyf, U'┐');
                vrun(x1, cyf + 1, Y);
                cv.put_corner(x1, Y, U'└');
                hrun(Y, x1 + 1, x2);
                cv.put_corner(x2, Y, U'┘');
                vrun(x2, cyt + 1, Y);
                cv.put_corner(x2, cyt, U'┌');
                hrun(cyt, x2 + 1, tx);
                if (to_head && tx > 0) cv.set(tx - 1, cyt, U'>');
                if (has_label) label(x1 + 2, Y, text);
            } else {  // H3
                // Cells reserved for arrow heads at either end of the line.
                const u64 h1 = from_head ? 1 : 0, h2 = to_head ? 1 : 0;
                if (cyf == cyt) {
                    hrun(cyf, fx + fw + h1, sub0(tx, h2));
                    // The label lies on the line itself and is cut to leave the end cells visible.
                    // With the source ending at 5 and the target at 11, it starts at 6 and gets 4
                    // characters, leaving cells 5 and 10 for heads.
                    if (has_label) cut_label(fx + fw + 1, cyf, text, sub0(tx, fx + fw + 2));
                } else {
                    const u64 X = std::max(sub0(lay.col_x[ct], 2), fx + fw);
                    hrun(cyf, fx + fw, X);
                    // Both end rows are left out because the corners go there.
                    vrun(X, std::min(cyf, cyt) + 1, std::max(cyf, cyt));
                    hrun(cyt, X + 1, sub0(tx, h2));
                    if (cyf < cyt) {
                        cv.put_corner(X, cyf, U'┐');
                        cv.put_corner(X, cyt, U'└');
                        // The label goes on the side towards which the edge bends, below the line
                        // here and above it in the other branch, and is cut so that it stops
                        // before the vertical part at X.
                        if (has_label) cut_label(fx + fw + 1, cyf + 1, text, sub0(X, fx + fw + 1));
                    } else {
                        cv.put_corner(X, cyf, U'┘');
                        cv.put_corner(X, cyt, U'┌');
                        if (has_label) cut_label(fx + fw + 1, sub0(cyf, 1), text, sub0(X, fx + fw + 1));
                    }
                }
                // Set after the runs and corners, which would otherwise overwrite the heads.
                if (from_head) cv.set(fx + fw, cyf, U'<');
                if (to_head && tx > 0) cv.set(tx - 1, cyt, U'>');
            }
            return;
        }

        const u64 rf = row_of(fy), rt = row_of(ty);
        // Backward means against the layout direction: upwards for Down, downwards otherwise.
        // Equal tops do not count as backward.
        const bool backward = dir == Direction::Down ? fy > ty : fy < ty;
        // Tells whether row_y[rt + 1] would be out of range.
        const bool last_row = rt + 1 >= lay.row_y.size();
        if (backward) {  // V1
            // A backward edge leaves and enters through the right sides and joins them in a column
            // clear of the boxes in those rows, so it does not run over the forward edges between
            // the boxes.
            const u64 X = free_column(std::min(fy, ty), std::max(fy + fh, ty + th));
            if (from_head) {
                cv.set(fx + fw, cyf, U'>');
                hrun(cyf, fx + fw + 1, X);
            } else {
                hrun(cyf, fx + fw, X);
            }
            if (to_head) {
                cv.set(tx + tw, cyt, U'<');
                hrun(cyt, tx + tw + 1, X);
            } else {
                hrun(cyt, tx + tw, X);
            }
            vrun(X, std::min(cyf, cyt) + 1, std::max(cyf, cyt));
            cv.set(X, std::min(cyf, cyt), U'┐');
            cv.set(X, std::max(cyf, cyt), U'┘');
            // Right-aligned with one blank before the vertical line: for X = 20 and 3 characters
            // the text covers 16 to 18.
            if (has_label) label(sub0(X, n + 1), (cyf + cyt) / 2, text);
        } else if ((rf > rt ? rf - rt : rt - rf) < 2) {  // V2
            u64 A, B;
            // A and B are the border rows of the two boxes that face each other. A source in rows
            // 0 to 2 and a target starting at row 6 give A = 2 and B = 6, so the line fills rows 3
            // to 5 and a label goes on row 4.
            if (fy < ty) A = fy + fh - 1, B = ty;
            else A = fy, B = ty + th - 1;
            if (cxf == cxt) {
                vrun(cxf, std::min(A, B) + 1, std::max(A, B));
                if (has_label) label(cxf + 2, (A + B) / 2, text);
            } else {
                u64 Y;
                if (fy < ty) {
                    // The sideways part runs two rows above the target's row, leaving one row for
                    // the arrow head, but never inside a taller source box.
                    Y = std::max(sub0(lay.row_y[rt], 2), fy + fh);
                    vrun(cxf, fy + fh, Y);
                } else {
                    // Without a following row there is no gap position to take, so the row just
                    // above the source is used.
                    Y = last_row ? sub0(fy, 1) : std::min(sub0(lay.row_y[rt + 1], 2), sub0(fy, 1));
                    vrun(cxf, Y + 1, fy);
                }
                hrun(Y, std::min(cxf, cxt) + 1, std::max(cxf, cxt));
                if (fy < ty) {
                    // Each corner depends on which side the other box lies; the two tests are the
                    // same comparison seen from either end.
                    cv.put_corner(cxf, Y, cxt > cxf ? U'└' : U'┘');
                    cv.put_corner(cxt, Y, cxf < cxt ? U'┐' : U'┌');
                    vrun(cxt, Y + 1, ty);
                } else {
                    cv.put_corner(cxf, Y, cxt > cxf ? U'┌' : U'┐');
                    cv.put_corner(cxt, Y, cxf < cxt ? U'┘' : U'└');
                    vrun(cxt, ty + th, Y);
                }
                if (has_label) label(std::min(cxf, cxt) + 2, Y, text);
            }
            if (from_head) {
                // Heads go in the cell next to the box border, replacing the line drawn there. In
                // the example with A = 2 and B = 6, the source head is in row 3 and the target
                // head in row 5.
                if (fy >= ty) cv.set(cxf, sub0(A, 1), U'v');
                else cv.set(cxf, A + 1, U'^');
            }
            if (to_head) {
                if (fy >= ty) cv.set(cxt, B + 1, U'^');
                else cv.set(cxt, sub0(B, 1), U'v');
            }
        } else {  // V3
            // At least one row lies between the boxes. The edge goes out to a column right of the
            // boxes in the rows spanned, passes them there and comes back: Y1 is the row where it
            // leaves the source's column, Y2 the row where it returns to the target's.
            const u64 X = free_column(std::min(fy, ty), std::max(fy + fh, ty + th));
            u64 Y2;
            if (fy < ty) {
                const u64 Y1 = std::max(sub0(lay.row_y[rf + 1], 2), fy + fh);
                Y2 = sub0(lay.row_y[rt], 2);
                vrun(cxf, fy + fh, Y1);
                if (from_head) cv.set(cxf, fy + fh, U'^');
                cv.put_corner(cxf, Y1, U'└');
                hrun(Y1, cxf + 1, X);
                cv.put_corner(X, Y1, U'┐');
                vrun(X, Y1 + 1, Y2);
                cv.put_corner(X, Y2, U'┘');
                hrun(Y2, cxt + 1, X);
                cv.put_corner(cxt, Y2, U'┌');
                // With the target's top at row_y[rt], Y2 is two rows above it, so a single cell
                // remains, which takes the head or a plain line.
                cv.set(cxt, sub0(ty, 1), to_head ? U'v' : U'│');
            } else {
                // Going up mirrors the case above: Y1 lies over the source's row and Y2 under the
                // target's.
                const u64 Y1 = sub0(lay.row_y[rf], 2);
                Y2 = last_row ? ty + th : sub0(lay.row_y[rt + 1], 2);
                vrun(cxf, Y1 + 1, fy);
                if (from_head) cv.set(cxf, sub0(fy, 1), U'v');
                cv.put_corner(cxf, Y1, U'┌');
                hrun(Y1, cxf + 1, X);
                cv.put_corner(X, Y1, U'┘');
                vrun(X, Y2 + 1, Y1);
                cv.put_corner(X, Y2, U'┐');
                hrun(Y2, cxt + 1, X);
                cv.put_corner(cxt, Y2, U'└');
                cv.set(cxt, ty + th, to_head ? U'^' : U'│');
            }
            // Right-aligned against X as for backward edges, but on the returning row, so the text
            // takes the place of part of that line.
            if (has_label) label(sub0(X, n + 1), Y2, text);
        }
    }
};

}  // namespace

// Works in three passes whose order matters: collect the rectangles of the boxes, draw the edges,
// write the labels. The free row and column searches need the full set of boxes from the first
// edge on, and labels come last so that no later edge cuts through them.
void route_edges(Canvas& canvas, const GraphLayout& layout, Direction direction) {
    // Aggregate initialisation follows the member order of Router: canvas, layout, labels, rects.
    Router r{canvas, layout, {}, {}};
    r.rects.reserve(layout.graph.order.size());
    for (const auto& name : layout.graph.order) {
        const auto p = layout.positions.find(name);
        const auto b = layout.boxes.find(name);
        if (p == layout.positions.end() || b == layout.boxes.end()) continue;
        r.rects.push_back({p->second.x, p->second.y, b->second.width, b->second.height});
    }
    for (const auto& e : layout.graph.edges) r.route(e, direction);
    for (const auto& l : r.labels) canvas.text(l.x, l.y, l.text);
}

}  // namespace libdiag::render::graph::edges
