// Sequence diagrams as text: actor columns with lifelines, message arrows, notes and
// dashed block frames.

#include <algorithm>
#include <unordered_set>

#include "content_parser/cursor.hpp"
#include "libdiag/render.hpp"

namespace libdiag::render::seq {

using content_parser::code_points;
using content_parser::first_code_points;
using u64 = std::uint64_t;

namespace {
// An unsigned sum that wraps is smaller than its operands, so it is replaced by the largest value.
// A huge height thus stays huge and cannot wrap round to one that passes the size check.
u64 sat_add(u64 a, u64 b) { return a + b < a ? ~u64{0} : a + b; }
}  // namespace

// Gives the rows a statement takes, blank row below it included. render() moves down by the same
// amounts and the canvas height is their sum, so a change here must be matched there. A self
// message draws three rows and a note box three, hence 4 for both; an empty block is a frame of
// three rows and a blank one.
u64 statement_height(const SeqStatement& statement) {
    if (const auto* m = std::get_if<Message>(&statement.v)) return m->from == m->to ? 4 : 2;
    if (std::holds_alternative<Note>(statement.v)) return 4;
    const auto& b = std::get<SeqBlock>(statement.v);
    u64 h = 4;
    for (const auto& s : b.statements) h = sat_add(h, statement_height(s));
    // An else branch costs two rows of its own besides its statements.
    if (b.else_branch) {
        h = sat_add(h, 2);
        for (const auto& s : b.else_branch->statements) h = sat_add(h, statement_height(s));
    }
    return h;
}

namespace {
// Appends the names not yet in `seen` (and records them there), depth first in statement order;
// stops with false as soon as `too_many` says the list has grown past what can be drawn.
template <class TooMany>
bool collect_new(const std::vector<SeqStatement>& statements, std::vector<std::string>& list,
                 std::unordered_set<std::string>& seen, TooMany&& too_many) {
    const auto add = [&](const std::string& name) {
        // A known name is no reason to stop, so this returns true; the limit is asked only after
        // the list has grown.
        if (!seen.insert(name).second) return true;
        list.push_back(name);
        return !too_many(list);
    };
    for (const auto& s : statements) {
        if (const auto* m = std::get_if<Message>(&s.v)) {
            // The sender goes in first, so it gets a column to the left of a receiver not met
            // before.
            if (!add(m->from) || !add(m->to)) return false;
        } else if (const auto* n = std::get_if<Note>(&s.v)) {
            for (const auto& a : n->actors)
                if (!add(a)) return false;
        } else {
            const auto& b = std::get<SeqBlock>(s.v);
            if (!collect_new(b.statements, list, seen, too_many)) return false;
            if (b.else_branch && !collect_new(b.else_branch->statements, list, seen, too_many)) return false;
        }
    }
    return true;
}
}  // namespace

void collect_actors(const std::vector<SeqStatement>& statements, std::vector<std::string>& list) {
    // Names already in the list count as seen: they keep their places and are not added twice.
    std::unordered_set<std::string> seen(list.begin(), list.end());
    collect_new(statements, list, seen, [](const std::vector<std::string>&) { return false; });
}

// Returns the smallest column width at which the message labels fit between their lifelines.
// Blocks and else branches are searched too; notes do not count. An actor missing from the index
// is measured as if it stood in column 0.
u64 label_spacing(const std::vector<SeqStatement>& statements, const std::unordered_map<std::string, u64>& actor_index) {
    u64 need = 0;
    const auto idx = [&](const std::string& name) {
        auto it = actor_index.find(name);
        return it == actor_index.end() ? u64{0} : it->second;
    };
    for (const auto& s : statements) {
        if (const auto* m = std::get_if<Message>(&s.v)) {
            const u64 a = idx(m->from), b = idx(m->to);
            // Subtracting the smaller index avoids unsigned wrap. The minimum of 1 keeps a self
            // message from dividing by zero.
            const u64 span = std::max<u64>(a > b ? a - b : b - a, 1);
            // Rounds up the label length plus 3, shared over the columns crossed. Ten code points
            // need 13 cells: 13 per column between neighbours, (13 + 1) / 2 = 7 across two
            // columns.
            need = std::max(need, (code_points(m->label) + 3 + span - 1) / span);
        } else if (const auto* b = std::get_if<SeqBlock>(&s.v)) {
            need = std::max(need, label_spacing(b->statements, actor_index));
            if (b->else_branch) need = std::max(need, label_spacing(b->else_branch->statements, actor_index));
        }
    }
    return need;
}

// Draws the statements from row top downwards and returns the row after the last one. left and
// width place only the block frames; messages and notes take their columns from centres. Each
// nested block calls back with a frame two cells narrower on both sides.
u64 render(const std::vector<SeqStatement>& statements, const std::unordered_map<std::string, u64>& actor_index,
           const std::vector<u64>& centres, Canvas& canvas, u64 top, u64 left, u64 width) {
    u64 d = top;
    for (const auto& s : statements) {
        if (const auto* m = std::get_if<Message>(&s.v)) {
            auto fi = actor_index.find(m->from), ti = actor_index.find(m->to);
            // A message with an unknown actor is not drawn but still takes its rows, so later
            // statements stay where the computed height expects them.
            if (fi != actor_index.end() && ti != actor_index.end()) {
                const u64 fx = centres[fi->second], tx = centres[ti->second];
                const char32_t line = m->dashed ? U'-' : U'─';
                if (fx == tx) {
                    // The upper line covers fx to fx + 3 and the corner sits at fx + 4. The lower
                    // line starts one cell later because the arrowhead takes fx.
                    canvas.hline(fx, d, 4, line);
                    canvas.set(fx + 4, d, U'┐');
                    canvas.set(fx + 4, d + 1, U'│');
                    canvas.text(fx + 6, d + 1, m->label);
                    canvas.set(fx + 4, d + 2, U'┘');
                    canvas.hline(fx + 1, d + 2, 3, line);
                    canvas.set(fx, d + 2, U'<');
                } else if (fx < tx) {
                    // With centres 8 and 22 the line fills the 13 cells 9 to 21. The label starts
                    // at 10 and is cut to 12 code points, so it ends at 21 and leaves the
                    // arrowhead at 22 alone.
                    canvas.hline(fx + 1, d, tx - fx - 1, line);
                    canvas.text(fx + 2, d, first_code_points(m->label, sub0(tx - fx, 2)));
                    canvas.set(tx, d, U'>');
                } else {
                    canvas.hline(tx + 1, d, fx - tx - 1, line);
                    canvas.text(tx + 2, d, first_code_points(m->label, sub0(fx - tx, 2)));
                    canvas.set(tx, d, U'<');
                }
            }
            d = sat_add(d, statement_height(s));
        } else if (const auto* n = std::get_if<Note>(&s.v)) {
            u64 lo = ~u64{0}, hi = 0;
            bool any = false;
            for (const auto& a : n->actors) {
                auto it = actor_index.find(a);
                if (it == actor_index.end()) continue;
                lo = std::min(lo, it->second), hi = std::max(hi, it->second);
                any = true;
            }
            // Without a known actor, lo is still the largest value and would index far outside
            // centres.
            if (any) {
                const u64 mid = (centres[lo] + centres[hi]) / 2;
                // The four extra cells are a border and a space on each side of the text.
                const u64 w = std::max<u64>(code_points(n->text) + 4, 6);
                const u64 x = sub0(mid, w / 2);
                canvas.draw_box(x, d, w, 3);
                canvas.text(x + 2, d + 1, n->text);
            }
            d = sat_add(d, 4);
        } else {
            const auto& b = std::get<SeqBlock>(s.v);
            // The frame leaves out the blank row that statement_height() counts below the block.
            const u64 frame = statement_height(s) - 1;
            canvas.draw_dashed_box(left, d, std::max<u64>(width, 6), frame);
            // Indexed by the numeric value of the block kind, so the order here must follow the
            // enum.
            static constexpr const char* kKeywords[] = {"loop", "alt", "group"};
            canvas.text(left + 2, d, std::string(kKeywords[static_cast<int>(b.kind)]) + ": " + b.label);
            // The body starts two rows under the frame's top line, and r is the row where it
            // ended.
            const u64 r = render(b.statements, actor_index, centres, canvas, d + 2, left + 2, sub0(width, 4));
            if (b.else_branch) {
                // Nested frames shrink by 4 cells a level, so width can reach 2 or less, where
                // width - 2 would be useless or wrap.
                if (width > 2 && r < canvas.height()) canvas.hline(left + 1, r, width - 2, U'-');
                canvas.text(left + 2, r, "else: " + b.else_branch->label);
                render(b.else_branch->statements, actor_index, centres, canvas, r + 1, left + 2, sub0(width, 4));
            }
            d = sat_add(d, frame + 1);
        }
    }
    return d;
}

std::expected<std::string, std::string> render_text(const Seq& diagram) {
    // Statements are drawn from row 2, so two of these six rows lie above them, for the actor
    // names and the start of the lifelines.
    u64 height = 6;
    for (const auto& s : diagram.statements) height = sat_add(height, statement_height(s));
    std::vector<std::string> actors;
    // A given list is used as it stands: actors that appear only in messages get no column.
    if (diagram.actors) {
        actors = *diagram.actors;
    } else {
        // Every actor adds a column at least as wide as its name + 6 and at least 14 cells: the
        // canvas cap is checked while the names are collected, so a huge list is refused early.
        std::unordered_set<std::string> seen;
        u64 widest_so_far = 0;
        std::string refused;
        collect_new(diagram.statements, actors, seen, [&](const std::vector<std::string>& list) {
            // The newest name is last in the list, so one measurement keeps the running maximum up
            // to date.
            widest_so_far = std::max(widest_so_far, code_points(list.back()));
            const unsigned __int128 at_least =
                static_cast<unsigned __int128>(std::max(sat_add(widest_so_far, 6), u64{14})) * list.size() + 2;
            refused = canvas_too_large(at_least > ~u64{0} ? ~u64{0} : static_cast<u64>(at_least), height);
            return !refused.empty();
        });
        if (!refused.empty()) return std::unexpected(refused);
    }
    if (actors.empty()) return std::string();
    std::unordered_map<std::string, u64> index;
    // If a name is listed twice, the later column wins.
    for (u64 i = 0; i < actors.size(); ++i) index[actors[i]] = i;
    u64 widest = 0;
    for (const auto& a : actors) widest = std::max(widest, code_points(a));
    const u64 colw = std::max({widest + 6, label_spacing(diagram.statements, index), u64{14}});
    const unsigned __int128 wide = static_cast<unsigned __int128>(colw) * actors.size() + 2;
    const u64 width = wide > ~u64{0} ? ~u64{0} : static_cast<u64>(wide);
    // This second check is still needed: label spacing can widen the columns past the earlier
    // lower bound, and a given actor list has not been checked yet.
    if (auto err = canvas_too_large(width, height); !err.empty()) return std::unexpected(err);
    Canvas canvas(width, height);
    std::vector<u64> centres(actors.size());
    for (u64 i = 0; i < actors.size(); ++i) {
        // With columns of 14 cells the centres are 8, 22, 36 and so on.
        centres[i] = 1 + colw / 2 + i * colw;
        canvas.hline(1 + i * colw, 0, colw - 1, U'─');
        // Written after the rule, so the name replaces the middle of it.
        canvas.text(sub0(centres[i], code_points(actors[i]) / 2), 0, actors[i]);
        if (height >= 2 && centres[i] < width) canvas.vline(centres[i], 1, height - 1, U'│');
    }
    render(diagram.statements, index, centres, canvas, 2, 1, width - 2);
    return canvas.to_text();
}

}  // namespace libdiag::render::seq
