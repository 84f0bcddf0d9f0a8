/*
 * Checks the parser on the graph, seq, tree and erd forms, then the byte scanner and the rendering
 * entry points. Syntax tests mostly go through parse_ok() or check_errors(). Both run a source
 * with three forms of line end and demand the same diagram, or the same error at a suitably moved
 * byte offset. Sources are written with plain "\n", and the offsets in the tables count bytes in
 * that form. To add a case, give its offset that way and leave the shifting to the helpers.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libdiag/libdiag.hpp"

namespace {

using namespace libdiag;
using libdiag::parse::ParseError;

// The three line-end forms of a source written with "\n", and where a byte offset moves.
struct Variant {
    std::string src;
    // Maps an offset in the "\n" source to the same place in src.
    std::uint64_t (*shift)(std::string_view lf, std::uint64_t pos);
};

// Only "\n" is replaced. A source that already held carriage returns would keep them and mix line
// ends.
std::string with_ends(std::string_view s, std::string_view end) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += end;
        else out += c;
    }
    return out;
}

// Serves the lone carriage return as well, since one byte replaces one byte there.
std::uint64_t same_pos(std::string_view, std::uint64_t pos) { return pos; }
// Adds one byte for each newline before pos. In "a\n}\n" the brace moves from byte 2 to byte 3.
// The second loop condition allows offsets at the end of the source.
std::uint64_t crlf_pos(std::string_view lf, std::uint64_t pos) {
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < pos && i < lf.size(); ++i) n += lf[i] == '\n';
    return pos + n;
}

std::vector<Variant> variants(std::string_view lf) {
    return {{std::string(lf), same_pos}, {with_ends(lf, "\r\n"), crlf_pos}, {with_ends(lf, "\r"), same_pos}};
}

struct ErrorCase {
    const char* name;
    std::string src;
    const char* expected;
    // May be empty when the text ran out. The message then has two spaces before "at byte".
    const char* found;
    std::uint64_t pos;
};

void check_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        for (const auto& v : variants(c.src)) {
            const auto result = libdiag::parse::parse(v.src);
            // A fatal assertion returns from this helper only: the remaining cases are skipped,
            // but the calling test goes on.
            ASSERT_FALSE(result.has_value()) << c.name;
            const auto want = fmt::format("expected {}, found {} at byte {}", c.expected, c.found, v.shift(c.src, c.pos));
            EXPECT_EQ(result.error(), want) << c.name << " in " << testing::PrintToString(v.src);
        }
    }
}

// Keeps the diagram of the first variant and compares the later ones with it. Non-fatal checks are
// used because fatal ones need a void function, so a failed parse returns an empty diagram
// instead.
Diagram parse_ok(std::string_view lf) {
    Diagram first;
    bool have = false;
    for (const auto& v : variants(lf)) {
        auto d = libdiag::parse::parse(v.src);
        EXPECT_TRUE(d.has_value()) << (d ? "" : d.error()) << " in " << testing::PrintToString(v.src);
        if (!d) return {};
        if (have) EXPECT_EQ(*d, first) << "line ends change the diagram: " << testing::PrintToString(v.src);
        else first = *d, have = true;
    }
    return first;
}

// These accessors return references into their argument and throw if the variant holds another
// kind. Given a temporary, the reference lasts only to the end of that statement, so tests that
// keep one name the diagram first.
const Graph& graph(const Diagram& d) { return std::get<Graph>(d.v); }
const NodeStatement& node(const GraphStatement& s) { return std::get<NodeStatement>(s.v); }
const EdgeStatement& edge(const GraphStatement& s) { return std::get<EdgeStatement>(s.v); }

TEST(SourceRules, KindsDirectionsAndComments) {
    // A graph is the default kind, so an empty source is an empty graph and no error.
    EXPECT_EQ(parse_ok(""), (Diagram{Graph{}}));
    EXPECT_EQ(parse_ok("\n  # only a comment\n// another\n"), (Diagram{Graph{}}));
    // The variant order is graph, seq, tree, erd, with the graph at index 0.
    EXPECT_EQ(parse_ok("seq\n").v.index(), 1u);
    EXPECT_EQ(parse_ok("  tree  # kind\n").v.index(), 2u);
    EXPECT_EQ(parse_ok("erd // kind\n").v.index(), 3u);
    EXPECT_EQ(graph(parse_ok("graph # kind\ndir: right\na")).direction, Direction::Right);
    // Kind words are case-sensitive: with a capital this is an ordinary node.
    const auto cap = parse_ok("Graph");
    ASSERT_EQ(graph(cap).statements.size(), 1u);
    EXPECT_EQ(node(graph(cap).statements[0]).name, "Graph");
    // The direction line needs no "graph" line before it.
    EXPECT_EQ(graph(parse_ok("\ndir: left\n")).direction, Direction::Left);
    // After the first statement "dir:" is a node with a label.
    const auto late = parse_ok("a\ndir: up\n");
    ASSERT_EQ(graph(late).statements.size(), 2u);
    EXPECT_EQ(node(graph(late).statements[1]).name, "dir");
    EXPECT_EQ(node(graph(late).statements[1]).label, "up");
    EXPECT_EQ(graph(late).direction, Direction::Down);
    // Quoted "#" and "//" start no comment.
    const auto q = parse_ok("a: \"x # y // z\"  # real comment\n");
    EXPECT_EQ(node(graph(q).statements[0]).label, "x # y // z");
}

TEST(SourceRules, LabelsAndNames) {
    // Only a quoted label has its escapes turned into newlines, and the spaces inside its quotes
    // are kept. Unquoted text is trimmed and keeps the backslash.
    EXPECT_EQ(libdiag::parse::label_text("  \" two\\nlines \"  "), " two\nlines ");
    EXPECT_EQ(libdiag::parse::label_text(" two\\nlines "), "two\\nlines");
    // A single quote mark is no pair, so it is plain text. In the next case only the outer pair is
    // removed.
    EXPECT_EQ(libdiag::parse::label_text("\""), "\"");
    EXPECT_EQ(libdiag::parse::label_text("\"a\"b\""), "a\"b");
    content_parser::Cursor c("a . b.c .  d x", 0);
    EXPECT_EQ(libdiag::parse::dotted_name(c), "a.b.c.d");
    EXPECT_EQ(c.rest(), " x");
    content_parser::Cursor d("a. 1", 0);
    // A dot belongs to the name only if another name part follows. Here a digit follows, so the
    // cursor stays before the dot.
    EXPECT_EQ(libdiag::parse::dotted_name(d), "a");
    EXPECT_EQ(d.rest(), ". 1");
    content_parser::Cursor e("1a", 0);
    EXPECT_FALSE(libdiag::parse::dotted_name(e).has_value());
    // A failed read leaves the cursor where it was, so the caller can try something else.
    EXPECT_EQ(e.pos(), 0u);
}

TEST(SourceRules, QuotedColonsAndHashes) {
    // The label separator is the first ":" outside double quotes, in every kind.
    const auto g = parse_ok("a -> b: \"x: y\" # c\n");
    EXPECT_EQ(edge(graph(g).statements[0]).label, "x: y");
    const auto t = parse_ok("tree\n\"k:v\" name: \"l:m\"\n");
    // In a tree the quotes stay in the name, while the label after the separator loses them.
    EXPECT_EQ(std::get<Tree>(t.v).roots[0].name, "\"k:v\" name");
    EXPECT_EQ(std::get<Tree>(t.v).roots[0].label, "l:m");
    const auto s = parse_ok("seq\nnote a: \"#1: first\"\na -> b: \"1:2\"\n");
    EXPECT_EQ(std::get<Note>(std::get<Seq>(s.v).statements[0].v).text, "#1: first");
    EXPECT_EQ(std::get<Message>(std::get<Seq>(s.v).statements[1].v).label, "1:2");
    // An unbalanced quote hides the rest of the line from comments and separators.
    check_errors({{"open quote", "\"a: b # c\n", "node name", "\"a: b # c", 0}});
}

TEST(SourceRules, Errors) {
    // Both offsets point at the start of the line: 6 is right after "graph\n" although "dir" is
    // indented, and 2 is the b before the invalid byte.
    check_errors({
        {"bad direction", "graph\n  dir: sideways\na", "graph direction", "dir: sideways", 6},
        {"invalid utf-8", "a\nb\xff\n", "utf-8 text", "invalid bytes", 2},
    });
}

TEST(GraphSyntax, Statements) {
    const auto d = parse_ok(
        "a\n"
        "b [ dia ]: \"B\"\n"
        "c[diamond]\n"
        "d [  cloud  ]\n"
        "a -> b -- c: x\n"
        "p <-> q <- r\n"
        "g.x . y -> h.z\n"
        "e -> f:\n");
    const auto& s = graph(d).statements;
    // Eight lines give ten statements, because the two chains with three names each become two
    // edges.
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(node(s[0]), (NodeStatement{"a", std::nullopt, NodeShape::Box}));
    // "dia" is accepted as a short form of diamond, with blanks inside the brackets ignored.
    EXPECT_EQ(node(s[1]), (NodeStatement{"b", "B", NodeShape::Diamond}));
    EXPECT_EQ(node(s[2]).shape, NodeShape::Diamond);
    EXPECT_EQ(node(s[3]).shape, NodeShape::Cloud);
    // The label of a chain goes to its last edge, so the first one has none.
    EXPECT_EQ(edge(s[4]), (EdgeStatement{"a", "b", std::nullopt, EdgeArrow::Forward}));
    EXPECT_EQ(edge(s[5]), (EdgeStatement{"b", "c", "x", EdgeArrow::Undirected}));
    EXPECT_EQ(edge(s[6]).arrow, EdgeArrow::Both);
    // The names stay in written order and only the arrow says Backward. Finding the real source is
    // left to the layout.
    EXPECT_EQ(edge(s[7]), (EdgeStatement{"q", "r", std::nullopt, EdgeArrow::Backward}));
    EXPECT_EQ(edge(s[8]), (EdgeStatement{"g.x.y", "h.z", std::nullopt, EdgeArrow::Forward}));
    // A colon with nothing after it gives an empty label, which is not the same as no label: an
    // absent one would not compare equal here.
    EXPECT_EQ(edge(s[9]).label, "");
}

TEST(GraphSyntax, GroupsAndContinuationLines) {
    const auto flat = parse_ok("g: \"G\" {\na\nb\n}\n");
    const auto& g = std::get<GroupStatement>(graph(flat).statements[0].v);
    EXPECT_EQ(g.name, "g");
    EXPECT_EQ(g.label, "G");
    ASSERT_EQ(g.statements.size(), 2u);
    // Indented member lines directly after a node extend its label.
    const auto indented = parse_ok("g {\n  a\n  b -> c # comment\n}\n");
    const auto& gi = std::get<GroupStatement>(graph(indented).statements[0].v);
    ASSERT_EQ(gi.statements.size(), 1u);
    // Even a line that looks like an edge is taken as label text, and its comment is removed
    // first.
    EXPECT_EQ(node(gi.statements[0]).label, "a\nb -> c");
    // A present label leads; a blank line ends the continuation.
    const auto cont = parse_ok("a: first\n\t\"second\"\n\nb\n  c\n");
    const auto& s = graph(cont).statements;
    ASSERT_EQ(s.size(), 2u);
    // Continuation lines are added as written, so the quotes around "second" stay.
    EXPECT_EQ(node(s[0]).label, "first\n\"second\"");
    EXPECT_EQ(node(s[1]).label, "b\nc");
    // An empty label falls back to the name; a comment-only line ends the continuation.
    const auto empty = parse_ok("a:\n  x\n  # c\n  y\n");
    EXPECT_EQ(node(graph(empty).statements[0]).label, "a\nx");
    EXPECT_EQ(node(graph(empty).statements[1]).name, "y");
}

TEST(GraphSyntax, Errors) {
    // Offsets point at the token where reading stopped or, when the line as a whole does not fit,
    // at its start: the quoted node name is at byte 5 but is reported at 3. An arrow anywhere in a
    // line makes it an edge, even inside a quoted label. "-->" is no graph arrow: "--" is read
    // first and ">" is left as the target. A missing "}" is reported at the end of the source.
    check_errors({
        {"} at top", "a\n}\n", "graph statement", "}", 2},
        {"open group", "g {\na\n", "}", "end of input", 6},
        {"group name", "1g {\n", "group name", "1g {", 0},
        {"group header rest", "  g h {\n", "end of group header", "h", 4},
        {"edge ending in {", "a -> b {\n", "end of group header", "-> b", 2},
        {"edge source", " 1 -> b\n", "edge source", "1 -> b", 0},
        {"edge target", "x\na -> \n", "edge target", "", 6},
        {"arrow as --> ", "a --> b\n", "edge target", "> b", 4},
        {"text after chain", "a -> b c\n", "edge statement", "c", 7},
        {"label with arrow", "  ab: x -> y\n", "edge statement", "", 4},
        {"quoted -- label", "a: \"x -- y\"\n", "edge statement", "", 1},
        {"node name", "a\n\n  \"a\"\n", "node name", "\"a\"", 3},
        {"graph shape", "a [ Box ]\n", "graph shape", "Box", 3},
        {"shape without ]", "a -> b\n  \ty [box\n", "]", "", 16},
        {"after name", "   a.b\n", "end of node declaration", ".b", 4},
        {"after shape", "a [box] z\n", "end of node declaration", "z", 8},
    });
}

TEST(SeqSyntax, Statements) {
    const auto d = parse_ok(
        "seq\n"
        "actors: a, , b\n"
        "actors: x,y\n"
        "a --> b: \"two\\nlines\"\n"
        "a -> a:\n"
        "note a, b: hi\n"
        "loop{\n"
        "  a -> b: m\n"
        "}\n"
        "\n"
        "else \"e\" {\n"
        "}\n"
        "alt x {\n"
        "}\n"
        "loops -> b: first word\n");
    const auto& s = std::get<Seq>(d.v);
    // A later actors line replaces the earlier one; the lists are not joined.
    EXPECT_EQ(s.actors, (std::vector<std::string>{"x", "y"}));
    // The else block is not counted on its own. It attaches to the loop above it even across a
    // blank line.
    ASSERT_EQ(s.statements.size(), 6u);
    // The longer arrow sets the dashed flag, and the quoted label has its escape turned into a
    // newline.
    EXPECT_EQ(std::get<Message>(s.statements[0].v), (Message{"a", "b", "two\nlines", true}));
    // An empty message label is allowed as long as the colon is there.
    EXPECT_EQ(std::get<Message>(s.statements[1].v), (Message{"a", "a", "", false}));
    EXPECT_EQ(std::get<Note>(s.statements[2].v), (Note{{"a", "b"}, "hi"}));
    const auto& loop = std::get<SeqBlock>(s.statements[3].v);
    EXPECT_EQ(loop.kind, BlockKind::Loop);
    EXPECT_EQ(loop.label, "");
    ASSERT_TRUE(loop.else_branch.has_value());
    EXPECT_EQ(loop.else_branch->label, "e");
    EXPECT_EQ(std::get<SeqBlock>(s.statements[4].v).label, "x");
    EXPECT_FALSE(std::get<SeqBlock>(s.statements[4].v).else_branch.has_value());
    // A block keyword counts only as a whole word, so "loops" is an actor.
    EXPECT_EQ(std::get<Message>(s.statements[5].v).from, "loops");
    // An actors line without names gives an empty list, while no such line gives no list. The
    // renderer tells them apart: it collects names from the statements only in the second case.
    EXPECT_EQ(std::get<Seq>(parse_ok("seq\nactors:\n").v).actors, std::vector<std::string>{});
    EXPECT_FALSE(std::get<Seq>(parse_ok("seq\n").v).actors.has_value());
    // "elsewhere" is no else line: it stays and is read as the next statement.
    const auto e = parse_ok("seq\ngroup g {\n}\nelsewhere -> b: x\n");
    EXPECT_EQ(std::get<Seq>(e.v).statements.size(), 2u);
}

TEST(SeqSyntax, Errors) {
    // A closing brace must stand alone on its line, so "} else {" is read as a message without a
    // label. Inside a block "actors" is just a name: an arrow is expected at byte 17, where the
    // text before the colon ends. Else lines with no brace are reported at the start of their
    // line.
    check_errors({
        {"} at top", "seq\n}\n", "sequence statement", "}", 4},
        {"open block", "seq\nloop {\n", "}", "end of input", 11},
        {"block without {", "seq\n  loop\n", "{", "loop", 4},
        {"else alone", "seq\nalt {\n}\n  else\n", "{", "else", 12},
        {"else without {", "seq\nalt {\n}\nelse x\n", "{", "else x", 12},
        {"else on } line", "seq\nalt {\n} else {\n", "message label", "} else {", 10},
        {"note text", "seq\nnote a\n", "note text", "note a", 4},
        {"note actors", "seq\nnote a,b,c: x\n", "one or two actors", "a,b,c", 4},
        {"note no actor", "seq\nnote: x\n", "one or two actors", "", 4},
        {"message label", "seq\na -> b\n", "message label", "a -> b", 4},
        {"actor name", "seq\n  1 -> b: x\n", "actor name", "1 -> b: x", 4},
        {"arrow", "seq\na => b: x\n", "-> or -->", "=> b", 6},
        {"actors in block", "seq\nloop {\nactors: a\n}\n", "-> or -->", "", 17},
        {"target", "seq\na -> 1: x\n", "actor name", "1", 9},
        {"end of message", "seq\n a -> b c: x\n", "end of message", "c", 12},
    });
}

TEST(TreeSyntax, IndentationAndNames) {
    const auto d = parse_ok(
        "tree\n"
        "root\n"
        "  a\n"
        "    a1\n"
        "  b: \"B\"\n"
        "\tTab Root\n"
        "  x  y!\n"
        "  ?? !!\n"
        "  name with spaces : label\n"
        "  héllo wörld\n");
    const auto& roots = std::get<Tree>(d.v).roots;
    // A tab adds no indentation here: "\tTab Root" is a second root, and the lines below it with
    // two spaces are its children.
    ASSERT_EQ(roots.size(), 2u);
    ASSERT_EQ(roots[0].children.size(), 2u);
    EXPECT_EQ(roots[0].children[0].children[0].name, "a1");
    EXPECT_EQ(roots[0].children[1].label, "B");
    // Text without a colon that is not a plain name gets a name made from it and is kept whole as
    // the label.
    EXPECT_EQ(roots[1].name, "Tab-Root");
    EXPECT_EQ(roots[1].label, "Tab Root");
    ASSERT_EQ(roots[1].children.size(), 4u);
    // The two spaces become one dash and the "!" is dropped.
    EXPECT_EQ(roots[1].children[0].name, "x-y");
    // When no usable character is left, the name falls back to "node".
    EXPECT_EQ(roots[1].children[1].name, "node");
    // With an explicit label the name is kept as written, spaces included.
    EXPECT_EQ(roots[1].children[2].name, "name with spaces");
    EXPECT_EQ(roots[1].children[2].label, "label");
    // Letters outside ASCII are dropped from a made name; the label still has them.
    EXPECT_EQ(roots[1].children[3].name, "hllo-wrld");
    // A first indentation of 4 sets a unit of 2; one of 3 a unit of 3.
    EXPECT_EQ(std::get<Tree>(parse_ok("tree\na\n    b\n  c\n").v).roots[0].children.size(), 2u);
    const auto first_indented = parse_ok("tree\n  a\n  b\n");
    // The first lines set the base level, so a source indented throughout still has both entries
    // as roots.
    EXPECT_EQ(std::get<Tree>(first_indented.v).roots.size(), 2u);
    // With a unit of 3, an indentation of 2 is no whole level. Byte 12 is the start of that line,
    // after 5 + 2 + 5 bytes.
    check_errors({
        {"unit 3", "tree\na\n   b\n  c\n", "consistent indentation", "c", 12},
    });
}

TEST(ErdSyntax, TablesAndRelations) {
    const auto d = parse_ok(
        "erd\n"
        "table users{\n"
        "  id: int(11) PK NN\n"
        "\n"
        "  name :text\n"
        "}\n"
        "a.b >-< c.d\n"
        "a.b -< c . d\n"
        "a.b -> c.d\n"
        "a.b -- c.d\n");
    const auto& e = std::get<Erd>(d.v);
    ASSERT_EQ(e.tables.size(), 1u);
    // The type is a single word, brackets included, and the constraints follow in the order
    // written.
    EXPECT_EQ(e.tables[0].fields[0], (Field{"id", "int(11)", {Constraint::PK, Constraint::NN}}));
    EXPECT_EQ(e.tables[0].fields[1], (Field{"name", "text", {}}));
    ASSERT_EQ(e.relations.size(), 4u);
    EXPECT_EQ(e.relations[0], (Relation{"a", "b", "c", "d", RelationKind::ManyToMany}));
    // "-<" and "->" both mean one to many, so the difference in spelling is lost after parsing.
    EXPECT_EQ(e.relations[1].kind, RelationKind::OneToMany);
    EXPECT_EQ(e.relations[2].kind, RelationKind::OneToMany);
    EXPECT_EQ(e.relations[3].kind, RelationKind::OneToOne);
}

TEST(ErdSyntax, Errors) {
    // The brace must end the table line, so "{x" is refused at the brace. A relation name needs
    // exactly one dot, and a wrong count on either side is reported at the start of the line, as
    // with "c.d.e" at byte 4. Relations take no label, hence the error at ": x".
    check_errors({
        {"table{", "erd\ntable{\n", "table", "table{", 4},
        {"table name", "erd\n  table 1 {\n", "table name", "table 1 {", 4},
        {"{", "erd\ntable t {x\n", "{", "{x", 12},
        {"open table", "erd\ntable t {\n a: int\n", "}", "end of input", 22},
        {"field name", "erd\ntable t {\n  1: int\n}\n", "field name", "1: int", 14},
        {"colon", "erd\ntable t {\n  a int\n}\n", ":", "int", 18},
        {"field type", "erd\ntable t {\n  a:  \n}\n", "field type", "", 18},
        {"constraint", "erd\ntable t {\n  a: int pk\n}\n", "constraint", "pk", 25},
        {"relation name", "erd\n  1.a -- b.c\n", "table.field", "1.a -- b.c", 4},
        {"operator", "erd\na.b == c.d\n", "relationship operator", "== c.d", 8},
        {"target", "erd\na.b -- 1\n", "table.field", "1", 11},
        {"end of relation", "erd\na.b -- c.d: x\n", "end of relation", ": x", 14},
        {"no dot", "erd\n  a -- c.d\n", "table.field", "a", 4},
        {"two dots", "erd\na.b -- c.d.e\n", "table.field", "c.d.e", 4},
    });
}

TEST(Nesting, LevelsAbove256AreRefused) {
    // One opening line is 4 bytes, so the 257th starts at 256 * 4 = 1024. The doubled brace in the
    // expected text is fmt's escape for a single one.
    const auto deep_graph = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += "g {\n";
        s += "a\n";
        for (int i = 0; i < levels; ++i) s += "}\n";
        return s;
    };
    EXPECT_TRUE(libdiag::parse::parse(deep_graph(256)).has_value());
    EXPECT_EQ(libdiag::parse::parse(deep_graph(257)).error(),
              fmt::format("expected at most 256 levels of nesting, found g {{ at byte {}", 256 * 4));
    const auto deep_seq = [](int levels) {
        std::string s = "seq\n";
        for (int i = 0; i < levels; ++i) s += " loop {\n";
        for (int i = 0; i < levels; ++i) s += "}\n";
        return s;
    };
    EXPECT_TRUE(libdiag::parse::parse(deep_seq(256)).has_value());
    EXPECT_EQ(libdiag::parse::parse(deep_seq(257)).error(),
              fmt::format("expected at most 256 levels of nesting, found loop {{ at byte {}", 4 + 256 * 8));
    // Level i is indented by 2 * i spaces. The last of 257 lines has 512 spaces plus "n\n", so it
    // starts 514 bytes before the end.
    const auto deep_tree = [](int levels) {
        std::string s = "tree\n";
        for (int i = 0; i < levels; ++i) s += std::string(static_cast<std::size_t>(i) * 2, ' ') + "n\n";
        return s;
    };
    EXPECT_TRUE(libdiag::parse::parse(deep_tree(256)).has_value());
    const auto t = deep_tree(257);
    EXPECT_EQ(libdiag::parse::parse(t).error(),
              fmt::format("expected at most 256 levels of nesting, found n at byte {}", t.size() - 514));
}

TEST(ByteScanner, OperationsAndErrors) {
    using libdiag::parse::ByteScanner;
    ByteScanner s("  \r\n x\r\ny");
    s.skip_whitespace();
    // Whitespace includes line ends: two spaces, "\r\n" and one more space lead to the x at 5.
    EXPECT_EQ(s.pos(), 5u);
    EXPECT_EQ(s.expect_whitespace().error(), (ParseError{"whitespace", "'x'", 5}));
    // A failed expectation does not move the scanner, so this second call reports the same
    // position.
    EXPECT_EQ(s.expect_newline().error(), (ParseError{"newline", "'x'", 5}));
    EXPECT_EQ(s.rest_of_line(), "x");
    // The line end is consumed with the line but not returned: x, "\r\n", then 8.
    EXPECT_EQ(s.pos(), 8u);
    EXPECT_EQ(s.expect_blank().error(), (ParseError{"space or tab", "'y'", 8}));
    EXPECT_EQ(s.expect_literal("yes").error(), (ParseError{"'yes'", "'y'", 8}));
    s.set_pos(9);
    EXPECT_EQ(s.peek_byte().error(), (ParseError{"character", "end of input", 9}));
    EXPECT_EQ(s.at_whitespace().error(), (ParseError{"character", "end of input", 9}));
    EXPECT_EQ(s.identifier().error(), (ParseError{"identifier", "end of input", 9}));
    EXPECT_EQ(s.expect_literal("x").error(), (ParseError{"'x'", "end of input", 9}));
    // An empty range at the end of the input is an error, not an empty text. In the next check the
    // end is exclusive.
    EXPECT_EQ(s.text_between(9, 9).error(), (ParseError{"valid range", "start=9, end=9", 9}));
    EXPECT_EQ(*s.text_between(5, 6), "x");

    ByteScanner cr("\rx");
    EXPECT_EQ(cr.expect_newline().error().expected, "newline");
    EXPECT_EQ(cr.rest_of_line(), "");
    EXPECT_EQ(cr.pos(), 0u);  // a lone carriage return stays
    ByteScanner nl("\r\n\nb");
    // The first call takes "\r\n" as one newline, the second takes "\n", which leaves the scanner
    // at 3.
    EXPECT_TRUE(nl.expect_newline().has_value());
    EXPECT_TRUE(nl.expect_newline().has_value());
    EXPECT_EQ(nl.pos(), 3u);

    ByteScanner id("ab_1-x \xc3\xa9");
    auto tok = id.identifier();
    EXPECT_EQ(tok->text, "ab_1");
    // Digits and underscores belong to an identifier and a dash ends it. The end offset is
    // exclusive.
    EXPECT_EQ(tok->end, 4u);
    id.set_pos(7);
    // The scanner shows the single byte C3 as the character with that number, which is two bytes
    // in UTF-8. The literal check below takes as many bytes as the literal has, so it shows the
    // whole é.
    EXPECT_EQ(id.identifier().error(), (ParseError{"identifier", "'\xc3\x83'", 7}));
    id.set_pos(7);
    EXPECT_EQ(id.expect_literal("ab").error(), (ParseError{"'ab'", "'\xc3\xa9'", 7}));
    ByteScanner half("\xc3");
    // A lone lead byte is no complete character, so the found text is empty.
    EXPECT_EQ(half.expect_literal("ab").error(), (ParseError{"'ab'", "''", 0}));

    struct IntCase {
        const char* text;
        // No value means the read must fail with the error given next to it.
        std::optional<std::int64_t> value;
        ParseError error;
    };
    // The smallest value has a magnitude one above the largest, so it must be accepted only with
    // its sign. Errors are placed at the start of the number, even when the bad character comes
    // after the minus.
    const IntCase ints[] = {
        {"-12", -12, {}},
        {"9223372036854775807", INT64_MAX, {}},
        {"-9223372036854775808", INT64_MIN, {}},
        {"-", std::nullopt, {"digit", "end of input", 0}},
        {"-x", std::nullopt, {"digit", "'x'", 0}},
        {"99999999999999999999", std::nullopt, {"valid integer", "'99999999999999999999'", 0}},
        {"9223372036854775808", std::nullopt, {"valid integer", "'9223372036854775808'", 0}},
    };
    for (const auto& c : ints) {
        ByteScanner b(c.text);
        auto r = b.integer();
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(r->value, *c.value);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(EntryPoints, ParseAndSvgResults) {
    // value() throws on an error, so these lines also check that a source with nothing to draw
    // succeeds with an empty text.
    EXPECT_EQ(libdiag::render_svg("").value(), "");
    EXPECT_EQ(libdiag::render_svg("seq").value(), "");
    EXPECT_EQ(libdiag::render_svg("dir: up\n").value(), "");
    // The source ends where the target should start, so the found text is empty and the offset
    // equals the length, 4. Both renderers pass the parser's message on unchanged.
    EXPECT_EQ(libdiag::render_svg("a ->").error(), "expected edge target, found  at byte 4");
    EXPECT_EQ(libdiag::render_text("a ->", 80, 24).error(), "expected edge target, found  at byte 4");
    EXPECT_EQ(libdiag::render_text("seq", 80, 24).value(), "");
    EXPECT_TRUE(libdiag::render_svg("a").value().starts_with("<?xml"));
}

}  // namespace
