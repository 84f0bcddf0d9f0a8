// Source rules shared by every kind: lines, comments, blank lines, labels, names, errors,
// and the choice of the kind.

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "libdiag/parse.hpp"

namespace libdiag {

// Groups nest, so comparing the statements recurses through the inner groups. Statement order
// counts: the same statements in another order are unequal.
bool GroupStatement::operator==(const GroupStatement& o) const {
    return name == o.name && statements == o.statements && label == o.label;
}
bool ElseBranch::operator==(const ElseBranch& o) const { return label == o.label && statements == o.statements; }
bool SeqBlock::operator==(const SeqBlock& o) const {
    return label == o.label && statements == o.statements && else_branch == o.else_branch && kind == o.kind;
}

}  // namespace libdiag

namespace libdiag::parse {

using content_parser::trim;

// An error expecting "}" that found "end of input" at 12 becomes "expected }, found end of input
// at byte 12". The fuzz target checks this wording, so both change together.
std::string error_text(const ParseError& e) {
    return fmt::format("expected {}, found {} at byte {}", e.expected, e.found, e.pos);
}

// Both texts are copied, so the error does not depend on the source staying alive. Trimming
// affects only the found text: pos stays as given, so for an indented line it may point at the
// indentation.
ParseError line_error(std::uint64_t pos, std::string_view expected, std::string_view found) {
    return ParseError{std::string(expected), std::string(trim(found)), pos};
}

// Does not move the reader; a caller consumes the line by setting pos to its next. At the end of
// input it gives an empty line whose next equals pos, so loops must test at_end first or they
// never finish.
std::expected<Line, ParseError> read_line(const LineReader& r) {
    const auto src = r.src;
    std::uint64_t end = r.pos;
    while (end < src.size() && src[end] != '\n' && src[end] != '\r') ++end;
    std::uint64_t next = end;
    // "\r\n" counts as one terminator: for "a\r\nb" read from 0, end is 1 and next is 3. A lone
    // "\n" or "\r" gives 2, and a last line without terminator has next equal to end.
    if (end < src.size()) next = (src[end] == '\r' && end + 1 < src.size() && src[end + 1] == '\n') ? end + 2 : end + 1;
    const auto text = src.substr(r.pos, end - r.pos);
    // Checked line by line, so bad bytes further down surface only when their line is read. The
    // position reported is the start of the line, not the bad byte.
    if (!encoding::utf8::is_valid(text)) return std::unexpected(ParseError{"utf-8 text", "invalid bytes", r.pos});
    return Line{text, r.pos, next};
}

// The result is a prefix of the same memory, so offsets into the source can still be computed from
// it. A line a "x # y" # z keeps everything before the second #. A backslash does not escape a
// quote here, and after an unclosed quote nothing counts as a comment.
std::string_view strip_comment(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == '#' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/'))) {
            return line.substr(0, i);
        }
    }
    return line;
}

// Stops in front of the first line with content, which the caller then reads again. Success can
// also mean the input ended, so callers test at_end next. Comment lines are skipped too, but must
// still be valid UTF-8.
std::expected<void, ParseError> skip_blank_lines(LineReader& r) {
    while (!r.at_end()) {
        auto line = read_line(r);
        if (!line) return std::unexpected(line.error());
        if (!trim(strip_comment(line->text)).empty()) return {};
        r.pos = line->next;
    }
    return {};
}

std::string label_text(std::string_view text) {
    const auto t = trim(text);
    // The size test keeps a lone quote from serving as both opening and closing one.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        const auto inner = t.substr(1, t.size() - 2);
        std::string out;
        out.reserve(inner.size());
        for (std::size_t i = 0; i < inner.size(); ++i) {
            // Only \n is decoded; a backslash before another character stays in the text. Unquoted
            // labels skip this step and keep \n as two characters.
            if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == 'n') {
                out.push_back('\n');
                ++i;
            } else {
                out.push_back(inner[i]);
            }
        }
        return out;
    }
    return std::string(t);
}

std::optional<std::string> dotted_name(Cursor& c) {
    if (!c.ident_start()) return std::nullopt;
    // ident_start has already moved past the first character, hence the step back by one.
    const auto start = c.pos() - 1;
    c.ident_rest();
    std::string name(c.text().substr(start, c.pos() - start));
    for (;;) {
        // Restored when no further part follows, so blanks and a trailing dot are left to the
        // caller: "a . b ." yields "a.b" with the cursor right after b.
        const auto save = c.pos();
        c.skip_blanks();
        if (c.eat(".")) {
            c.skip_blanks();
            const auto id_start = c.pos();
            if (c.ident_start()) {
                c.ident_rest();
                name += '.';
                name += c.text().substr(id_start, c.pos() - id_start);
                continue;
            }
        }
        c.set_pos(save);
        return name;
    }
}

// The keyword is optional. A first line that is not exactly a keyword stays unread and the kind
// remains graph, so it is parsed as a statement. An empty source is an empty graph pointing down.
std::expected<Kind, ParseError> read_kind(LineReader& r) {
    Kind kind;
    if (auto s = skip_blank_lines(r); !s) return std::unexpected(s.error());
    if (r.at_end()) return kind;
    auto line = read_line(r);
    if (!line) return std::unexpected(line.error());
    const auto text = trim(strip_comment(line->text));
    static constexpr std::string_view kKeywords[] = {"graph", "seq", "tree", "erd"};
    // The position in the list becomes Kind::index, which parse_detailed switches on, so the two
    // orders must agree.
    for (std::size_t i = 0; i < 4; ++i) {
        if (text == kKeywords[i]) {
            r.pos = line->next;
            kind.index = i;
            break;
        }
    }
    // Only graphs take a direction line; for the other kinds the reader already stands after the
    // keyword.
    if (kind.index != 0) return kind;
    if (auto s = skip_blank_lines(r); !s) return std::unexpected(s.error());
    if (r.at_end()) return kind;
    line = read_line(r);
    if (!line) return std::unexpected(line.error());
    const auto content = trim(strip_comment(line->text));
    if (!content.starts_with("dir:")) return kind;
    const auto word = trim(content.substr(4));
    // Once a line begins with "dir:", an unknown or missing word is an error instead of falling
    // back to down.
    if (word == "down") kind.direction = Direction::Down;
    else if (word == "right") kind.direction = Direction::Right;
    else if (word == "left") kind.direction = Direction::Left;
    else if (word == "up") kind.direction = Direction::Up;
    else return std::unexpected(line_error(line->start, "graph direction", content));
    r.pos = line->next;
    return kind;
}

std::expected<Diagram, ParseError> parse_detailed(std::string_view source) {
    LineReader r{source, 0};
    auto kind = read_kind(r);
    if (!kind) return std::unexpected(kind.error());
    switch (kind->index) {
        case 0: {
            // The reader now stands after the keyword and direction lines. False marks the
            // outermost block, which has no closing brace.
            auto st = parse_graph_statements(r, false);
            if (!st) return std::unexpected(st.error());
            return Diagram{Graph{std::move(*st), kind->direction}};
        }
        case 1: {
            auto s = parse_seq(r);
            if (!s) return std::unexpected(s.error());
            return Diagram{std::move(*s)};
        }
        case 2: {
            auto t = parse_tree(r);
            if (!t) return std::unexpected(t.error());
            return Diagram{std::move(*t)};
        }
        default: {
            auto e = parse_erd(r);
            if (!e) return std::unexpected(e.error());
            return Diagram{std::move(*e)};
        }
    }
}

std::expected<Diagram, std::string> parse(std::string_view source) {
    auto d = parse_detailed(source);
    if (!d) return std::unexpected(error_text(d.error()));
    return std::move(*d);
}

// ---- description ----

namespace {

// Escapes line breaks, quotes and backslashes so that each item stays on one line.
std::string q(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') out += '\\', out += c;
        else out += c;
    }
    return out + "\"";
}
// The bare word none marks an absent label, distinct from the quoted "none" of a label with that
// text.
std::string qo(const std::optional<std::string>& s) { return s ? q(*s) : std::string("none"); }

// These tables are indexed by enumerator value: reordering an enum prints wrong words, and a new
// enumerator without an entry reads past the end.
constexpr const char* kShapes[] = {"box", "diamond", "circle", "dot", "cyl", "cloud", "person"};
constexpr const char* kArrows[] = {"->", "<-", "--", "<->"};
constexpr const char* kDirs[] = {"down", "right", "left", "up"};
constexpr const char* kBlocks[] = {"loop", "alt", "group"};
constexpr const char* kConstraints[] = {"PK", "FK", "UK", "NN"};
constexpr const char* kRelations[] = {"--", "-<", ">-<"};

void describe_graph(const std::vector<GraphStatement>& st, std::string& out, int indent) {
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    for (const auto& s : st) {
        if (const auto* n = std::get_if<NodeStatement>(&s.v)) {
            out += fmt::format("{}node {} label={} shape={}\n", pad, n->name, qo(n->label),
                               kShapes[static_cast<int>(n->shape)]);
        } else if (const auto* e = std::get_if<EdgeStatement>(&s.v)) {
            out += fmt::format("{}edge {} {} {} label={}\n", pad, e->from, kArrows[static_cast<int>(e->arrow)], e->to,
                               qo(e->label));
        } else {
            // std::get throws if the statement is none of the three kinds, so a new alternative
            // needs its own branch above.
            const auto& g = std::get<GroupStatement>(s.v);
            out += fmt::format("{}group {} label={}\n", pad, g.name, qo(g.label));
            describe_graph(g.statements, out, indent + 1);
        }
    }
}

void describe_seq(const std::vector<SeqStatement>& st, std::string& out, int indent) {
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    for (const auto& s : st) {
        if (const auto* m = std::get_if<Message>(&s.v)) {
            out += fmt::format("{}message {} {} {} label={}\n", pad, m->from, m->dashed ? "-->" : "->", m->to,
                               q(m->label));
        } else if (const auto* n = std::get_if<Note>(&s.v)) {
            out += fmt::format("{}note {} text={}\n", pad, fmt::join(n->actors, ","), q(n->text));
        } else {
            const auto& b = std::get<SeqBlock>(s.v);
            out += fmt::format("{}{} label={}\n", pad, kBlocks[static_cast<int>(b.kind)], q(b.label));
            describe_seq(b.statements, out, indent + 1);
            if (b.else_branch) {
                // Printed at the block's own indentation, so the else lines up with its alt while
                // both bodies sit one level deeper.
                out += fmt::format("{}else label={}\n", pad, q(b.else_branch->label));
                describe_seq(b.else_branch->statements, out, indent + 1);
            }
        }
    }
}

void describe_tree(const std::vector<TreeNode>& nodes, std::string& out, int indent) {
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    for (const auto& n : nodes) {
        out += fmt::format("{}{} label={}\n", pad, q(n.name), qo(n.label));
        describe_tree(n.children, out, indent + 1);
    }
}

}  // namespace

std::string describe(const Diagram& d) {
    std::string out;
    // The cases follow the order of the variant's alternatives; if they disagree, std::get throws.
    switch (d.v.index()) {
        case 0: {
            const auto& g = std::get<Graph>(d.v);
            out = fmt::format("graph {}\n", kDirs[static_cast<int>(g.direction)]);
            describe_graph(g.statements, out, 1);
            break;
        }
        case 1: {
            const auto& s = std::get<Seq>(d.v);
            out = "seq\n";
            // A missing actor list prints no line, while a present but empty one still prints
            // "actors".
            if (s.actors) out += fmt::format("  actors {}\n", fmt::join(*s.actors, ","));
            describe_seq(s.statements, out, 1);
            break;
        }
        case 2:
            out = "tree\n";
            describe_tree(std::get<Tree>(d.v).roots, out, 1);
            break;
        default: {
            const auto& e = std::get<Erd>(d.v);
            out = "erd\n";
            for (const auto& t : e.tables) {
                out += fmt::format("  table {}\n", t.name);
                for (const auto& f : t.fields) {
                    out += fmt::format("    {}: {}", f.name, f.type);
                    for (auto c : f.constraints) out += fmt::format(" {}", kConstraints[static_cast<int>(c)]);
                    out += '\n';
                }
            }
            // Relations come after all tables, wherever they stood in the source.
            for (const auto& r : e.relations)
                out += fmt::format("  {}.{} {} {}.{}\n", r.from_table, r.from_field,
                                   kRelations[static_cast<int>(r.kind)], r.to_table, r.to_field);
        }
    }
    return out;
}

}  // namespace libdiag::parse
