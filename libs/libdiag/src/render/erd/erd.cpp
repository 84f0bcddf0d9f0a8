// Entity-relationship diagrams as text: two-column table boxes side by side and elbowed
// relation lines between field rows.

#include <algorithm>

#include "content_parser/cursor.hpp"
#include "libdiag/render.hpp"

namespace libdiag::render::erd {

using content_parser::code_points;
using u64 = std::uint64_t;

namespace {

// Geometry of one table in canvas cells. field_rows maps a field name to its row counted from the
// table's top border, so the first field is row 1. The widths of the two columns exclude their
// padding blanks.
struct TableLayout {
    std::unordered_map<std::string, u64> field_rows;
    u64 x = 0, y = 0, width = 0, name_width = 0, type_width = 0;
};

// The text padded with spaces on the right to `width` code points (never cut).
std::string pad(std::string_view text, u64 width) {
    std::string out(text);
    const auto n = code_points(text);
    // Besides keeping long text whole, the test stops width - n from wrapping around. Counting
    // code points and not bytes keeps columns aligned for non-ASCII names.
    if (n < width) out.append(width - n, ' ');
    return out;
}

}  // namespace

std::string field_text(const Field& field) {
    // Indexed by the numeric value of Constraint, so the order here must follow the enum.
    static constexpr const char* kNames[] = {"PK", "FK", "UK", "NN"};
    std::string out = field.type;
    for (auto c : field.constraints) {
        out += ' ';
        out += kNames[static_cast<int>(c)];
    }
    return out;
}

u64 field_text_width(const Field& field) { return code_points(field_text(field)); }

// The start value acts as a minimum: with no fields the result is start itself.
u64 widest_field_text(const std::vector<Field>& fields, u64 start) {
    for (const auto& f : fields) start = std::max(start, field_text_width(f));
    return start;
}

// Works in three steps: measure the tables, draw the boxes, then draw the relations over them. An
// oversized canvas or too much routing work comes back as an error before the canvas is created.
std::expected<std::string, std::string> render(const Erd& diagram) {
    // With no tables, x would stay 0 and the later x - 6 would wrap around.
    if (diagram.tables.empty()) return std::string();
    std::vector<TableLayout> layouts;
    layouts.reserve(diagram.tables.size());
    u64 x = 0, rows = 0;
    for (const auto& t : diagram.tables) {
        TableLayout l;
        u64 widest_name = t.fields.empty() ? 2 : 0;
        for (const auto& f : t.fields) widest_name = std::max(widest_name, code_points(f.name));
        // The title widens the name column by at most 12 code points; a longer one has to fit the
        // box or be cut.
        l.name_width = std::max(widest_name, std::min<u64>(code_points(t.name), 12));
        l.type_width = widest_field_text(t.fields, 4);
        // The 7 is three vertical borders plus a blank on both sides of each column. Table "t0"
        // with "id: int" has widths 2 and 4, so it takes 13 cells.
        l.width = l.name_width + l.type_width + 7;
        l.x = x;
        // Row 0 is the top border, hence k + 1. When a field name repeats, relations go to the
        // last one.
        for (u64 k = 0; k < t.fields.size(); ++k) l.field_rows[t.fields[k].name] = k + 1;
        // Six empty columns separate neighbours and give relation lines room to bend; the gap
        // after the last table is taken off again below.
        x += l.width + 6;
        rows = std::max<u64>(rows, t.fields.size() + 2);
        layouts.push_back(std::move(l));
    }
    const u64 width = x - 6, height = rows + 2;
    if (auto err = canvas_too_large(width, height); !err.empty()) return std::unexpected(err);
    // Each relation draws lines as long as the canvas is wide or high.
    if (auto err = routes_too_large(diagram.relations.size(), 0, width, height); !err.empty())
        return std::unexpected(err);
    Canvas canvas(width, height);
    // Holds pointers into layouts, so that vector must not grow from here on. For repeated table
    // names the later table wins.
    std::unordered_map<std::string, const TableLayout*> by_name;
    for (std::size_t i = 0; i < diagram.tables.size(); ++i) {
        const auto& t = diagram.tables[i];
        const auto& l = layouts[i];
        const u64 w = l.width, m = l.name_width, tw = l.type_width;
        canvas.set(l.x, 0, U'┌');
        canvas.set(l.x + w - 1, 0, U'┐');
        canvas.hline(l.x + 1, 0, w - 2, U'─');
        std::string title = "─ ";
        title.append(t.name).push_back(' ');
        // Limited to the space between the corners. A 20-character name over widths 12 and 4 makes
        // a title of 23, cut to the 21 cells available.
        canvas.text(l.x + 1, 0, content_parser::first_code_points(title, w - 2));
        for (u64 k = 1; k <= t.fields.size(); ++k) {
            const auto& f = t.fields[k - 1];
            canvas.set(l.x, k, U'│');
            std::string cell(1, ' ');
            cell.append(pad(f.name, m)).push_back(' ');
            canvas.text(l.x + 1, k, cell);
            canvas.set(l.x + m + 3, k, U'│');
            cell.assign(1, ' ');
            cell.append(pad(field_text(f), tw)).push_back(' ');
            canvas.text(l.x + m + 4, k, cell);
            canvas.set(l.x + w - 1, k, U'│');
        }
        const u64 bottom = t.fields.size() + 1;
        canvas.set(l.x, bottom, U'└');
        canvas.hline(l.x + 1, bottom, m + 2, U'─');
        canvas.set(l.x + m + 3, bottom, U'┴');
        canvas.hline(l.x + m + 4, bottom, tw + 2, U'─');
        canvas.set(l.x + w - 1, bottom, U'┘');
        by_name[t.name] = &l;
    }
    for (const auto& r : diagram.relations) {
        auto ft = by_name.find(r.from_table), tt = by_name.find(r.to_table);
        // A relation naming an unknown table or field is left out without an error.
        if (ft == by_name.end() || tt == by_name.end()) continue;
        auto ff = ft->second->field_rows.find(r.from_field);
        auto tf = tt->second->field_rows.find(r.to_field);
        if (ff == ft->second->field_rows.end() || tf == tt->second->field_rows.end()) continue;
        const TableLayout& a = *ft->second;
        const TableLayout& b = *tt->second;
        const u64 from_row = a.y + ff->second, to_row = b.y + tf->second;
        // The line is drawn from left to right whichever table the relation names first: c is the
        // cell right of the left table, d the cell before the right one, and e and f are the rows
        // at those two ends.
        u64 c, d, e, f;
        if (b.x < a.x) c = b.x + b.width, d = a.x - 1, e = to_row, f = from_row;
        else c = a.x + a.width, d = sub0(b.x, 1), e = from_row, f = to_row;
        // A table related to itself ends up here, since its d lies left of its c, and gets no
        // line. It also keeps d - c from wrapping.
        if (d <= c) continue;
        const char32_t mark = r.kind == RelationKind::OneToOne ? U'─' : r.kind == RelationKind::OneToMany ? U'>' : U'x';
        if (e == f) {
            canvas.hline(c, e, d - c, U'─');
            canvas.set(d, e, mark);
            continue;
        }
        // The bend sits halfway. For neighbours with c = 13 and d = 18, mid is 15: the line covers
        // 13 and 14, the corner 15, the second part 16 and 17, and the mark 18.
        const u64 mid = (c + d) / 2;
        canvas.hline(c, e, mid - c, U'─');
        if (e < f) {
            canvas.set(mid, e, U'┐');
            canvas.vline(mid, e + 1, f - e - 1, U'│');
            canvas.set(mid, f, U'└');
        } else {
            canvas.set(mid, e, U'┘');
            canvas.vline(mid, f + 1, e - f - 1, U'│');
            canvas.set(mid, f, U'┌');
        }
        canvas.hline(mid + 1, f, sub0(d, mid + 1), U'─');
        canvas.set(d, f, mark);
    }
    return canvas.to_text();
}

}  // namespace libdiag::render::erd
