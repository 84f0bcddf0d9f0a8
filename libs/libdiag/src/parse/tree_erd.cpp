// Indented trees and the table-and-relation loop of entity-relationship diagrams.

#include "common.hpp"

namespace libdiag::parse {

using namespace detail;
using content_parser::is_white_space;
using content_parser::trim;
using content_parser::trim_end;

namespace {

// Builds a name from free text. ASCII letters, digits, '-' and '_' are kept, a run of white space
// becomes a single dash, and other characters are dropped, so "Hello,  World!" gives
// "Hello-World". Dashes at either end are cut off, and text that leaves nothing else gives "node",
// so the result is never empty.
std::string slug(std::string_view content) {
    std::string out;
    std::size_t i = 0;
    while (i < content.size()) {
        std::size_t len = 1;
        // Decoding sets len to the size of the character at i; stepping by len keeps a multi-byte
        // character from being read as several.
        const char32_t c = content_parser::decode_at(content, i, len);
        if (c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out.push_back(static_cast<char>(c));
        } else if (is_white_space(c)) {
            // No dash is added after an existing one, but a dash in the text itself is kept: "a -
            // b" becomes "a--b".
            if (out.empty() || out.back() != '-') out.push_back('-');
        }
        i += len;
    }
    const auto b = out.find_first_not_of('-');
    if (b == std::string::npos) return "node";
    const auto e = out.find_last_not_of('-');
    return out.substr(b, e - b + 1);
}

// A line takes one of three forms. "id: text" gives both parts, text with a space but no colon
// becomes the label with a slug as its name, and a single word is only a name, with the label left
// at its default.
TreeNode tree_node(std::string_view content) {
    TreeNode node;
    const auto colon = label_colon(content);
    if (colon != std::string_view::npos) {
        node.name = std::string(trim(content.substr(0, colon)));
        node.label = label_text(content.substr(colon + 1));
    } else if (content.find(' ') != std::string_view::npos) {
        node.label = std::string(content);
        node.name = slug(content);
    } else {
        node.name = std::string(content);
    }
    return node;
}

bool starts_with_keyword(std::string_view text, std::string_view kw) {
    if (!text.starts_with(kw)) return false;
    if (text.size() == kw.size()) return true;
    const char c = text[kw.size()];
    return c == '\t' || c == ' ' || c == '"' || c == ':' || c == '{';
}

std::optional<std::string> identifier(Cursor& c) {
    const auto s = c.pos();
    if (!c.ident_start()) return std::nullopt;
    c.ident_rest();
    return std::string(c.text().substr(s, c.pos() - s));
}

// "table.field" into its two parts.
std::optional<std::pair<std::string, std::string>> split_table_field(const std::string& name) {
    // Exactly one dot is accepted: "users.id" splits into "users" and "id", while "id" and "a.b.c"
    // give nullopt.
    const auto dot = name.find('.');
    if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos) return std::nullopt;
    return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

// Reads a whole table block and moves the reader past it, which is why parse_erd does not advance
// after calling it. The table is added to erd only when the block ends; an error on any field line
// leaves erd.tables as it was.
std::expected<void, ParseError> table(LineReader& r, const Line& header, std::string_view stmt, Erd& erd) {
    Cursor c = cursor_over(r.src, stmt);
    if (auto w = c.word(); !w || *w != "table") return std::unexpected(line_error(header.start, "table", stmt));
    c.skip_blanks();
    auto name = identifier(c);
    if (!name) return std::unexpected(line_error(header.start, "table name", stmt));
    c.skip_blanks();
    // The brace must be the last thing in the header, so fields start on the next line; "table t {
    // id: int" is refused here.
    if (c.rest() != "{") return std::unexpected(line_error(c.absolute(), "{", c.rest()));
    r.pos = header.next;
    Table t{std::move(*name), {}};
    for (;;) {
        auto next = next_block_line(r, true, {});
        if (!next) return std::unexpected(next.error());
        // An empty optional marks the end of the block, as opposed to an error, which was returned
        // just above.
        if (!*next) {
            erd.tables.push_back(std::move(t));
            return {};
        }
        const auto& [line, text] = **next;
        Cursor f = cursor_over(r.src, text);
        auto fname = identifier(f);
        if (!fname) return std::unexpected(line_error(line.start, "field name", text));
        f.skip_blanks();
        if (!f.eat(":")) return std::unexpected(line_error(f.absolute(), ":", f.rest()));
        f.skip_blanks();
        auto type = f.word();
        if (!type) return std::unexpected(line_error(f.absolute(), "field type", f.rest()));
        Field field{std::move(*fname), std::string(*type), {}};
        // Constraints are matched in upper case only, and kept in source order with repeats, so
        // "id: int PK NN PK" stores three entries.
        while (auto w = f.word()) {
            if (*w == "PK") field.constraints.push_back(Constraint::PK);
            else if (*w == "FK") field.constraints.push_back(Constraint::FK);
            else if (*w == "UK") field.constraints.push_back(Constraint::UK);
            else if (*w == "NN") field.constraints.push_back(Constraint::NN);
            else return std::unexpected(line_error(f.absolute(), "constraint", *w));
        }
        t.fields.push_back(std::move(field));
        // The reader moves on only once the field has been stored.
        r.pos = line.next;
    }
}

// Reads "a.x OP b.y" with nothing after it. Whether the tables and fields exist is not checked
// here, so a relation may come before the tables it names; the text renderer skips relations it
// cannot resolve.
std::expected<void, ParseError> relation(std::string_view src, const Line& line, std::string_view stmt, Erd& erd) {
    Cursor c = cursor_over(src, stmt);
    auto from = dotted_name(c);
    if (!from) return std::unexpected(line_error(line.start, "table.field", stmt));
    c.skip_blanks();
    RelationKind kind;
    // Both "-<" and "->" mean one to many, and the left name stays the from side for each
    // operator. The last branch returns, so kind is set whenever the code goes on.
    if (c.eat(">-<")) kind = RelationKind::ManyToMany;
    else if (c.eat("-<") || c.eat("->")) kind = RelationKind::OneToMany;
    else if (c.eat("--")) kind = RelationKind::OneToOne;
    else return std::unexpected(line_error(c.absolute(), "relationship operator", c.rest()));
    c.skip_blanks();
    auto to = dotted_name(c);
    if (!to) return std::unexpected(line_error(c.absolute(), "table.field", c.rest()));
    c.skip_blanks();
    if (!c.at_end()) return std::unexpected(line_error(c.absolute(), "end of relation", c.rest()));
    // The split is what enforces the single dot in each name. It comes before the push, so a
    // refused name adds no relation.
    auto f = split_table_field(*from);
    if (!f) return std::unexpected(line_error(line.start, "table.field", *from));
    auto t = split_table_field(*to);
    if (!t) return std::unexpected(line_error(line.start, "table.field", *to));
    erd.relations.push_back(Relation{std::move(f->first), std::move(f->second), std::move(t->first),
                                     std::move(t->second), kind});
    return {};
}

}  // namespace

// Turns indentation into nesting in one pass, using a stack of nodes that are still open. A node
// is attached to its parent only when it closes, by which time its own children are complete.
std::expected<Tree, ParseError> parse_tree(LineReader& r) {
    struct Entry {
        std::uint64_t indent;
        TreeNode node;
    };
    // The open path from a root down to the latest node, with indents strictly increasing from
    // bottom to top.
    std::vector<Entry> stack;
    Tree tree;
    // Spaces per level, or 0 until the first indented line decides it.
    std::uint64_t unit = 0;
    const auto pop = [&] {
        // The node is moved out before pop_back destroys its entry; after that the new top, if
        // there is one, is its parent.
        TreeNode n = std::move(stack.back().node);
        stack.pop_back();
        if (stack.empty()) tree.roots.push_back(std::move(n));
        else stack.back().node.children.push_back(std::move(n));
    };
    for (;;) {
        if (auto s = skip_blank_lines(r); !s) return std::unexpected(s.error());
        if (r.at_end()) break;
        auto line = read_line(r);
        if (!line) return std::unexpected(line.error());
        const auto text = trim_end(strip_comment(line->text));
        // Only spaces count towards the indent; a tab ends the count and is then trimmed from the
        // content.
        std::uint64_t indent = 0;
        while (indent < text.size() && text[indent] == ' ') ++indent;
        const auto content = trim(text.substr(indent));
        // A line holding only a comment ends up here, whatever its indent, and affects neither the
        // unit nor the open nodes.
        if (content.empty()) {
            r.pos = line->next;
            continue;
        }
        if (unit != 0 && indent % unit != 0)
            return std::unexpected(line_error(line->start, "consistent indentation", content));
        // An odd first indent is the unit itself, an even one sets the unit to 2. After a first
        // indent of 3, an indent of 6 is accepted and 4 refused; after a first indent of 4, both 2
        // and 6 are accepted.
        if (unit == 0 && indent > 0) unit = (indent % 2 == 1) ? indent : 2;
        while (!stack.empty() && stack.back().indent >= indent) pop();
        // The pops above leave just the ancestors of the new node, so this limits depth and not
        // the number of nodes. With indents 0, 4, 2 the second node is closed first, and the
        // second and third become siblings under the first.
        if (stack.size() >= kMaxNesting) return std::unexpected(nesting_error(line->start, content));
        stack.push_back(Entry{indent, tree_node(content)});
        r.pos = line->next;
    }
    while (!stack.empty()) pop();
    return tree;
}

std::expected<Erd, ParseError> parse_erd(LineReader& r) {
    Erd erd;
    for (;;) {
        if (auto s = skip_blank_lines(r); !s) return std::unexpected(s.error());
        if (r.at_end()) return erd;
        auto line = read_line(r);
        if (!line) return std::unexpected(line.error());
        const auto stmt = statement_text(*line);
        if (starts_with_keyword(stmt, "table")) {
            // The reader already stands after the block here; setting it to line->next, as for a
            // relation, would send it back into the table's fields.
            if (auto t = table(r, *line, stmt, erd); !t) return std::unexpected(t.error());
            continue;
        }
        if (auto rel = relation(r.src, *line, stmt, erd); !rel) return std::unexpected(rel.error());
        r.pos = line->next;
    }
}

}  // namespace libdiag::parse
