// Sequence statements: actors line, messages, notes and framed blocks with an else part.

#include "common.hpp"

namespace libdiag::parse {

using namespace detail;
using content_parser::trim;

namespace {

// Turns the lines of a sequence diagram into statements, nested blocks included. A line is tried
// as the actors list, then as a block keyword, then as a note, and what is left has to be a
// message. Blocks parse their body by recursion on the same reader; the inner call consumes the
// closing "}", and the outer one then looks ahead for an else part. The actors list is handed down
// through the levels, but only the top one writes it.
bool boundary(char c) { return c == '\t' || c == ' ' || c == '"' || c == ':' || c == '{'; }

// The keyword has to end at a boundary or at the end of the text, so an actor called "loops" or
// "notes" can still begin a message.
bool keyword(std::string_view text, std::string_view kw) {
    return text.starts_with(kw) && (text.size() == kw.size() || boundary(text[kw.size()]));
}

// Empty pieces are dropped, so "a, ,b," gives a and b. Duplicates are kept and the names aren't
// checked as identifiers.
std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        const auto comma = text.find(',', i);
        const auto piece = trim(text.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) return out;
        // After a trailing comma this equals the text's size, which find and substr both accept,
        // giving one last empty piece.
        i = comma + 1;
    }
}

std::expected<void, ParseError> note(std::string_view stmt, std::uint64_t start, std::vector<SeqStatement>& out) {
    const auto colon = label_colon(stmt);
    if (colon == std::string_view::npos) return std::unexpected(line_error(start, "note text", stmt));
    const auto head = trim(stmt.substr(0, colon));
    // The size test keeps substr(4) in range. For "note: x" nothing is left after the keyword, and
    // the count below refuses it.
    const std::string_view actor_text = (head.size() > 3 && head.starts_with("note")) ? trim(head.substr(4)) : "";
    auto actors = split_names(actor_text);
    if (actors.empty() || actors.size() > 2) return std::unexpected(line_error(start, "one or two actors", actor_text));
    out.push_back(SeqStatement{Note{std::move(actors), label_text(stmt.substr(colon + 1))}});
    return {};
}

std::expected<void, ParseError> message(std::string_view src, std::string_view stmt, std::uint64_t start,
                                        std::vector<SeqStatement>& out) {
    const auto colon = label_colon(stmt);
    // The colon is required even when there is nothing to say: "a -> b" fails, while "a -> b:"
    // gets past this check.
    if (colon == std::string_view::npos) return std::unexpected(line_error(start, "message label", stmt));
    const auto head = trim(stmt.substr(0, colon));
    Cursor c = cursor_over(src, head);
    auto ident = [&]() -> std::optional<std::string> {
        const auto s = c.pos();
        if (!c.ident_start()) return std::nullopt;
        c.ident_rest();
        return std::string(head.substr(s, c.pos() - s));
    };
    auto from = ident();
    if (!from) return std::unexpected(line_error(start, "actor name", stmt));
    c.skip_blanks();
    bool dashed;
    // Neither arrow is a prefix of the other, so the order of these two tests is free, unlike for
    // the arrows of a graph.
    if (c.eat("-->")) dashed = true;
    else if (c.eat("->")) dashed = false;
    else return std::unexpected(line_error(c.absolute(), "-> or -->", c.rest()));
    c.skip_blanks();
    auto to = ident();
    if (!to) return std::unexpected(line_error(c.absolute(), "actor name", c.rest()));
    c.skip_blanks();
    if (!c.at_end()) return std::unexpected(line_error(c.absolute(), "end of message", c.rest()));
    out.push_back(SeqStatement{Message{std::move(*from), std::move(*to), label_text(stmt.substr(colon + 1)), dashed}});
    return {};
}

}  // namespace

std::expected<Seq, ParseError> parse_seq(LineReader& r) {
    Seq seq;
    auto st = parse_seq_statements(r, false, true, seq.actors);
    if (!st) return std::unexpected(st.error());
    seq.statements = std::move(*st);
    return seq;
}

std::expected<std::vector<SeqStatement>, ParseError> parse_seq_statements(
    LineReader& r, bool nested, bool top, std::optional<std::vector<std::string>>& actors, std::size_t depth) {
    std::vector<SeqStatement> out;
    for (;;) {
        auto next = next_block_line(r, nested, "sequence statement");
        if (!next) return std::unexpected(next.error());
        if (!*next) return out;
        const auto& [line, stmt] = **next;
        const auto start = line.start;
        // A second actors line replaces the first. Inside a block the same line is taken for a
        // message and fails for want of an arrow. Without such a line the list stays unset, which
        // differs from an empty one.
        if (top && stmt.starts_with("actors:")) {
            actors = split_names(stmt.substr(7));
            r.pos = line.next;
            continue;
        }
        std::optional<BlockKind> kind;
        std::size_t kw_len = 0;
        if (keyword(stmt, "loop")) kind = BlockKind::Loop, kw_len = 4;
        else if (keyword(stmt, "alt")) kind = BlockKind::Alt, kw_len = 3;
        else if (keyword(stmt, "group")) kind = BlockKind::Group, kw_len = 5;
        if (kind) {
            if (!stmt.ends_with('{')) return std::unexpected(line_error(start, "{", stmt));
            // The limit is tested before recursing, which bounds the call stack; the outer block
            // counts as depth 0.
            if (depth + 1 > kMaxNesting) return std::unexpected(nesting_error(start, stmt));
            SeqBlock block;
            block.kind = *kind;
            // The label is what lies between the keyword and the "{": "loop retry {" has 12 bytes,
            // so 7 are taken from offset 4. The "{" is known to follow the keyword, so the length
            // can't wrap.
            block.label = label_text(stmt.substr(kw_len, stmt.size() - 1 - kw_len));
            r.pos = line.next;
            auto body = parse_seq_statements(r, true, false, actors, depth + 1);
            if (!body) return std::unexpected(body.error());
            block.statements = std::move(*body);
            if (auto s = skip_blank_lines(r); !s) return std::unexpected(s.error());
            if (!r.at_end()) {
                // Only a look ahead: the reader moves past this line just when it is an else, and
                // otherwise the loop reads it again as the next statement. The block's kind isn't
                // tested, so a loop or group may have an else part too.
                auto else_line = read_line(r);
                if (!else_line) return std::unexpected(else_line.error());
                const auto text = statement_text(*else_line);
                if (text == "else" || (keyword(text, "else") && !text.ends_with('{')))
                    return std::unexpected(line_error(else_line->start, "{", text));
                if (keyword(text, "else")) {
                    ElseBranch branch;
                    // The check above leaves just lines that end in "{", so there are at least 5
                    // bytes: "else no {" has 9 and gives the 4 after the keyword.
                    branch.label = label_text(text.substr(4, text.size() - 5));
                    r.pos = else_line->next;
                    // The else body sits at the same depth as the first one, being its sibling.
                    auto else_body = parse_seq_statements(r, true, false, actors, depth + 1);
                    if (!else_body) return std::unexpected(else_body.error());
                    branch.statements = std::move(*else_body);
                    block.else_branch = std::move(branch);
                }
            }
            // One else part is looked for per block; a second one goes back to the loop as an
            // ordinary line.
            out.push_back(SeqStatement{std::move(block)});
            continue;
        }
        if (keyword(stmt, "note")) {
            if (auto n = note(stmt, start, out); !n) return std::unexpected(n.error());
        } else if (auto m = message(r.src, stmt, start, out); !m) {
            return std::unexpected(m.error());
        }
        r.pos = line.next;
    }
}

}  // namespace libdiag::parse
