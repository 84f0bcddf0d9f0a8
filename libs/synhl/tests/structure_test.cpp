// Outline, locals, indentation and tree navigation over real grammars (the grammar home is the one
// highlight_test.cpp sets up for this program).
#include <gtest/gtest.h>

#include "synhl/highlight.hpp"

namespace {

using namespace synhl::highlight;
using synhl::lang::Language;
using synhl::grammar::QueryKind;

}  // namespace

namespace synhl::highlight {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in the
// namespace of the item types. With them a failed EXPECT_EQ prints readable fields, such as
// {Title|h1|0:0}.
void PrintTo(const OutlineItem& i, std::ostream* os) { *os << "{" << i.label << "|" << i.kind << "|" << i.line << ":" << i.column << "}"; }
void PrintTo(const LocalDefinition& i, std::ostream* os) { *os << "{" << i.name << "|" << i.kind << "|" << i.line << ":" << i.column << "}"; }
void PrintTo(const LocalSite& i, std::ostream* os) { *os << "{" << i.kind << "|" << i.line << ":" << i.column << "}"; }
}  // namespace synhl::highlight

namespace {

using namespace synhl::highlight;
using synhl::lang::Language;
using synhl::grammar::QueryKind;

// Gives outline() the lines the state itself holds. The result is views rather than owned strings,
// so callers below pass it on at once, before the state changes.
std::vector<std::string_view> lines_of(const SyntaxState& s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.line_count(); ++i) out.push_back(s.line_text(i));
  return out;
}

// Builds a state whose grammar has one query replaced, so a test can drive the outline or the
// indentation with a query of its own. The grammar must already be loaded for the language.
SyntaxState with_query(Language language, QueryKind kind, std::string query) {
  SyntaxState s(language);
  auto g = synhl::grammar::loaded(language);
  EXPECT_TRUE(g);
  // The ASSERT macros need a function returning void, so this helper can only record the failure.
  // The check keeps a missing grammar from being dereferenced, and the state then goes back
  // without one.
  if (g) {
    // The slots are indexed by the numeric value of QueryKind. The text is replaced before
    // attach_grammar, which gets the grammar with the new query already in place.
    g->queries[static_cast<std::size_t>(kind)] = std::move(query);
    s.attach_grammar(*g);
  }
  return s;
}

std::string text_of(const SyntaxState& s, std::optional<Range> r) {
  if (!r) return "<none>";
  return s.source().substr(r->start, r->end - r->start);
}

// ---- Outline ----

TEST(OutlineTest, MarkdownHeadingScanner) {
  // Lines that must yield nothing sit between the headings: seven hashes, a hash without a space,
  // a hash inside a fence, an underline below an empty line, and hashes with no title. The closing
  // hash of "# Title #" is dropped, and "  ## Two  " reports column 2, where its hashes start.
  const std::vector<std::string_view> lines = {
      "# Title #",  "####### x",  "#x",    "Intro", "===",    "```",     "# inside", "```",
      "  ## Two  ", "Sub",        "---",   "",      "---",    "#   ",     "Ünïcode",  "===", "```", "code", "```", "==="};
  auto items = outline_from_lines(Language::Markdown, lines);
  EXPECT_EQ(items, (std::vector<OutlineItem>{{"Title", "h1", 0, 0},
                                             {"Intro", "h1", 3, 0},
                                             {"Two", "h2", 8, 2},
                                             {"Sub", "h2", 9, 0},
                                             {"Ünïcode", "h1", 14, 0},
                                             {"```", "h1", 18, 0}}));  // a closing fence above an underline qualifies too
}

TEST(OutlineTest, RustAndGenericScanners) {
  struct Case {
    Language mode;
    std::string line;
    std::optional<OutlineItem> expected;
  };
  // Go stands for the languages that use the generic scanner. The label is the word after the
  // keyword, so "impl Foo for Bar" gives Foo, while "impl<T>" and "pub(crate)fn" lack the space
  // the Rust scanner needs. Both "function" and "fn" give the kind "fn", and a keyword without a
  // name gives nothing.
  const Case cases[] = {
      {Language::Rust, "pub const fn new() {", OutlineItem{"new", "fn", 0, 0}},
      {Language::Rust, "const MAX: u32 = 3;", OutlineItem{"MAX", "const", 0, 0}},
      {Language::Rust, "extern \"C\" fn cb() {}", OutlineItem{"cb", "fn", 0, 0}},
      {Language::Rust, "macro_rules! vec {", OutlineItem{"vec", "macro", 0, 0}},
      {Language::Rust, "impl Foo for Bar {", OutlineItem{"Foo", "impl", 0, 0}},
      {Language::Rust, "impl<T> Trait for X {", std::nullopt},
      {Language::Rust, "  pub(super) async fn run() {", OutlineItem{"run", "fn", 0, 2}},
      {Language::Rust, "pub(crate)fn x() {", std::nullopt},
      {Language::Rust, "unsafe impl Send for X {}", OutlineItem{"Send", "impl", 0, 0}},
      {Language::Rust, "static ÄB: i32 = 1;", OutlineItem{"ÄB", "static", 0, 0}},
      {Language::Rust, "let x = 1;", std::nullopt},
      {Language::Go, "class Foo:", OutlineItem{"Foo", "class", 0, 0}},
      {Language::Go, "    function go_on(x)", OutlineItem{"go_on", "fn", 0, 4}},
      {Language::Go, "fn f", OutlineItem{"f", "fn", 0, 0}},
      {Language::Go, "struct S {", OutlineItem{"S", "struct", 0, 0}},
      {Language::Go, "class (", std::nullopt},
      {Language::Go, "fn", std::nullopt},
      {Language::Go, "type T struct", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case is scanned as a text of one line, so the expected line is 0 and the column equals
    // the indentation.
    std::vector<std::string_view> lines = {c.line};
    auto items = outline_from_lines(c.mode, lines);
    if (c.expected) {
      EXPECT_EQ(items, std::vector<OutlineItem>{*c.expected}) << c.line;
    } else {
      EXPECT_TRUE(items.empty()) << c.line;
    }
  }
  // A language whose grammar is loaded gets no scanner.
  std::vector<std::string_view> python = {"class Foo:"};
  // The same text gives an item under Go above, so the empty result comes from the language and
  // not from the line.
  EXPECT_TRUE(outline_from_lines(Language::Python, python).empty());
}

TEST(OutlineTest, SymbolsQuery) {
  SyntaxState s(Language::Rust);
  s.set_text("struct Ünï;\n\nimpl Ünï {\n    fn new() -> Self { Ünï }\n}\n");
  auto items = s.outline(lines_of(s));
  // A node and its name are separate items, in source order, the name's kind ending in ".name". A
  // node spanning several lines is labelled with its first line only, hence "impl Ünï {".
  EXPECT_EQ(items, (std::vector<OutlineItem>{{"struct Ünï;", "struct", 0, 0},
                                             {"Ünï", "struct.name", 0, 7},
                                             {"impl Ünï {", "class", 2, 0},
                                             {"Ünï", "class.name", 2, 5},
                                             {"fn new() -> Self { Ünï }", "function", 3, 4},
                                             {"new", "function.name", 3, 7}}));
}

TEST(OutlineTest, QueryLabelsAndDeduplication) {
  // Two patterns finding the same node give one item; trailing hashes go, leading ones stay.
  auto s = with_query(Language::Markdown, QueryKind::Symbols,
                      "[(paragraph) (atx_heading)] @symbol.text\n[(paragraph) (atx_heading)] @symbol.text\n");
  s.set_text("Setup ##\n\n## Setup\n\nfirst\nsecond\n");
  // The last paragraph covers two lines, but its label stops at the first, "first".
  EXPECT_EQ(s.outline(lines_of(s)), (std::vector<OutlineItem>{{"Setup", "text", 0, 0},
                                                              {"## Setup", "text", 2, 0},
                                                              {"first", "text", 4, 0}}));
  // Nothing found by the query: the scanner's result.
  auto none = with_query(Language::Markdown, QueryKind::Symbols, "(thematic_break) @symbol.rule\n");
  // The text has no thematic break, so the query compiles and matches nothing. The kind "h1" shows
  // that the item came from the scanner, since the query could only have given "rule".
  none.set_text("# Head\n");
  EXPECT_EQ(none.outline(lines_of(none)), (std::vector<OutlineItem>{{"Head", "h1", 0, 0}}));
}

// ---- Locals and indentation ----

const char* kLocals =
    "fn f(p: i32) {\n"     // 0
    "    let x = 1;\n"     // 1
    "    let y = x;\n"     // 2
    "    g(x);\n"          // 3
    "    h(p);\n"          // 4
    "    {\n"              // 5
    "        let x = 2;\n" // 6
    "    }\n"              // 7
    "}\n";

TEST(LocalsTest, DefinitionsAndReferences) {
  SyntaxState s(Language::Rust);
  s.set_text(kLocals);
  auto defs = s.definitions();
  // Positions are those of the name, not of the whole statement: in "    let x = 1;" the x is at
  // column 8. The function name f is not listed.
  EXPECT_EQ(defs, (std::vector<LocalDefinition>{{"p", "parameter", 0, 5},
                                                {"x", "variable", 1, 8},
                                                {"y", "variable", 2, 8},
                                                {"x", "variable", 6, 12}}));
  EXPECT_EQ(s.definition_items().size(), 4u);
  // Both x definitions come back, the outer and the shadowing one; the lookup by name does not
  // resolve scopes.
  EXPECT_EQ(s.definitions_named("x"), (std::vector<LocalSite>{{"variable", 1, 8}, {"variable", 6, 12}}));
  struct Case {
    std::size_t line, column;
    std::optional<std::size_t> expected_line;
  };
  const Case cases[] = {{0, 99, std::nullopt}, {4, 0, 1}, {6, 11, 1}, {6, 12, 6}, {9, 0, 6}};
  for (const auto& c : cases) {
    auto site = s.variable_definition_before("x", c.line, c.column);
    EXPECT_EQ(site ? std::optional(site->line) : std::nullopt, c.expected_line) << c.line << ":" << c.column;
  }
  EXPECT_FALSE(s.variable_definition_before("p", 9, 0));  // a parameter, not a variable
  auto refs = s.references("x");
  // The defining occurrences at 1:8 and 6:12 count as references too, and the kind stays empty for
  // all four.
  EXPECT_EQ(refs, (std::vector<LocalSite>{{"", 1, 8}, {"", 2, 12}, {"", 3, 6}, {"", 6, 12}}));
  SyntaxState empty(Language::Rust);
  empty.set_text("");
  EXPECT_TRUE(empty.definitions().empty());
  EXPECT_TRUE(empty.references("x").empty());
}

TEST(LocalsTest, IndentLevel) {
  SyntaxState s(Language::Rust);
  std::string text = "fn f() {\n    {\n        x;\n    }\n}\n";
  s.set_text(text);
  // The x lies in the function's block and in the inner one, so two blocks count.
  EXPECT_EQ(s.indent_level(text.find('x')), std::optional<std::size_t>(2));
  // At the inner block's end, that block no longer counts.
  EXPECT_EQ(s.indent_level(text.find("}\n}") + 1), std::optional<std::size_t>(1));
  // Zero is a real answer, meaning that no indenting node surrounds the offset. An offset far past
  // the end also gives zero instead of failing.
  EXPECT_EQ(s.indent_level(0), std::optional<std::size_t>(0));
  EXPECT_EQ(s.indent_level(10'000), std::optional<std::size_t>(0));
  auto no_indent = with_query(Language::Rust, QueryKind::Indents, "(block) @outdent\n");
  no_indent.set_text(text);
  // This query has no @indent capture, so there is no level to compute. The result is nullopt,
  // which callers must tell apart from level zero.
  EXPECT_EQ(no_indent.indent_level(12), std::nullopt);
}

TEST(LocalsTest, TopLevelNodeLineRanges) {
  SyntaxState s(Language::Rust);
  s.set_text("use a::b;\nfn f() {\n}\n\nfn g() {}\nfn h(\n) {}\n");
  EXPECT_EQ(s.top_level_node_line_ranges("function_item"),
            (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {5, 6}}));
  EXPECT_TRUE(s.top_level_node_line_ranges("use_declaration").empty());
}

// ---- Navigation ----

const char* kJs =
    "function f(a) {\n"
    "  g(a, b + 1, 'c');\n"
    "  return a;\n"
    "}\n";

TEST(NavigationTest, Selections) {
  SyntaxState s(Language::JavaScript);
  std::string t = kJs;
  s.set_text(t);
  std::size_t arg = t.find("b + 1");
  // Growing from an argument skips to the node around it, which is the whole argument list with
  // its parentheses.
  EXPECT_EQ(text_of(s, s.expand_selection(arg, arg + 5)), "(a, b + 1, 'c')");
  // The selection already covers the whole text, so there is nothing larger to grow to.
  EXPECT_EQ(s.expand_selection(0, t.size()), std::nullopt);
  // Shrinking the argument list: the argument under the cursor, else the last one before it.
  std::size_t args = t.find("(a, b");
  std::size_t args_end = t.find(");") + 1;
  EXPECT_EQ(text_of(s, s.shrink_selection(args, args_end, arg + 2)), "b + 1");
  // This cursor is on the closing parenthesis, inside no argument, so the last argument before it
  // is taken.
  EXPECT_EQ(text_of(s, s.shrink_selection(args, args_end, args_end - 1)), "'c'");
  std::size_t a = t.find("a, b");
  EXPECT_EQ(s.shrink_selection(a, a + 1, a), std::nullopt);  // an identifier has no named children
  // Siblings.
  EXPECT_EQ(text_of(s, s.select_sibling(arg, arg + 5, true)), "'c'");
  EXPECT_EQ(text_of(s, s.select_sibling(arg, arg + 5, false)), "a");
  std::size_t stmt = t.find("g(a");
  // The call is the first statement of its block and has no earlier sibling, so the selection
  // moves out to the block itself.
  EXPECT_EQ(text_of(s, s.select_sibling(stmt, t.find(";\n", stmt) + 1, false)),
            "{\n  g(a, b + 1, 'c');\n  return a;\n}");
  // Moving an element past its neighbour: from a cursor inside the second argument.
  auto swap = s.sibling_swap_ranges(arg + 1, arg + 1, true);
  ASSERT_TRUE(swap);
  EXPECT_EQ(text_of(s, swap->first), "b + 1");
  EXPECT_EQ(text_of(s, swap->second), "'c'");
  // The first range is the element being moved and the second its neighbour, whatever the
  // direction, so here the second lies earlier in the text.
  auto back = s.sibling_swap_ranges(arg, arg + 5, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(s, back->second), "a");
}

TEST(NavigationTest, EnclosingNodesAndTextObjects) {
  SyntaxState s(Language::Rust);
  std::string t = "fn a() {\n    fn b() { x }\n    let y = 1 + 2;\n}";
  s.set_text(t);
  // An offset equal to the text's length is valid and still finds the function that ends there.
  EXPECT_EQ(text_of(s, s.enclosing_node(t.size(), NodeCategory::Definition)), t);
  EXPECT_EQ(text_of(s, s.enclosing_node(t.find('x'), NodeCategory::Definition)), "fn b() { x }");
  EXPECT_EQ(text_of(s, s.enclosing_node(t.find('2'), NodeCategory::Expression)), "1 + 2");
  EXPECT_EQ(text_of(s, s.enclosing_node(t.find('2'), NodeCategory::Statement)), "let y = 1 + 2;");
  std::vector<std::string_view> both = {"function.inside", "function.around"};
  // When both names are allowed, the smaller body range is returned rather than the whole
  // function. An empty list of names, checked last, matches nothing.
  EXPECT_EQ(text_of(s, s.text_object(s.source(), t.find('x'), both)), "{ x }");
  std::vector<std::string_view> around = {"function.around"};
  EXPECT_EQ(text_of(s, s.text_object(s.source(), t.find('x'), around)), "fn b() { x }");
  EXPECT_EQ(s.text_object(s.source(), t.find('x'), {}), std::nullopt);

  struct Case {
    std::string kind;
    NodeCategory category;
    bool expected;
  };
  // The verdict rests on the kind's name alone, without a tree. The plural "declarations" must not
  // pass as a statement, although "variable_declaration" does.
  const Case kinds[] = {
      {"call_expression", NodeCategory::Expression, true}, {"argument_list", NodeCategory::Expression, true},
      {"return_expression", NodeCategory::Statement, true}, {"variable_declaration", NodeCategory::Statement, true},
      {"declarations", NodeCategory::Statement, false},   {"impl_item", NodeCategory::Definition, true},
      {"type_declaration", NodeCategory::Definition, true}, {"identifier", NodeCategory::Definition, false},
  };
  for (const auto& k : kinds) EXPECT_EQ(classify_kind(k.kind, k.category), k.expected) << k.kind;
}

TEST(NavigationTest, MatchingBrackets) {
  const std::pair<char32_t, char32_t> pairs[] = {{'(', ')'}, {'[', ']'}, {'{', '}'}};
  SyntaxState s(Language::JavaScript);
  std::string t = kJs;
  s.set_text(t);
  std::size_t open = t.find("(a, b"), close = t.find(");");
  EXPECT_EQ(s.matching_bracket(open, pairs, false), close);
  EXPECT_EQ(s.matching_bracket(close, pairs, false), open);
  // The last argument lets a cursor that is not on a bracket look outwards to the enclosing pair,
  // and the answer is then the closing bracket. With false the same cursor finds nothing.
  EXPECT_EQ(s.matching_bracket(t.find("b + 1"), pairs, true), close);
  EXPECT_EQ(s.matching_bracket(t.find("b + 1"), pairs, false), std::nullopt);

  // Scans over flat siblings: at most 16, and only over one-byte tokens.
  const std::pair<char32_t, char32_t> az[] = {{'a', 'z'}};
  struct Case {
    std::string text;
    bool found;
  };
  // Commas count as siblings: after the a, seven pairs of comma and b make 14, the next comma is
  // the 15th and z the 16th. One more b moves z to the 18th. The two-byte token bb ends the scan
  // early.
  const Case cases[] = {
      {"[a,b,z];", true},
      {"[a,b,b,b,b,b,b,b,z];", true},      // the z is the 16th sibling
      {"[a,b,b,b,b,b,b,b,b,z];", false},   // the 18th
      {"[a,bb,z];", false},
  };
  for (const auto& c : cases) {
    SyntaxState js(Language::JavaScript);
    js.set_text(c.text);
    // Offset 1 is the letter a, which the pair above makes an opening bracket.
    auto r = js.matching_bracket(1, az, false);
    EXPECT_EQ(r, c.found ? std::optional<std::size_t>(c.text.find('z')) : std::nullopt) << c.text;
  }
}

TEST(NavigationTest, StringsAndComments) {
  SyntaxState s(Language::Rust);
  std::string t = "let a = \"x\"; let b = r\"raw\"; // c\nlet d = 'q';";
  s.set_text(t);
  EXPECT_TRUE(s.in_string_or_comment(t.find('x')));
  EXPECT_FALSE(s.in_string_or_comment(t.find("let b")));
  EXPECT_TRUE(s.in_string_or_comment(t.find("raw")));
  EXPECT_TRUE(s.in_string_or_comment(t.find("// c") + 3));
  // A character literal counts as a string here, just as the raw string does.
  EXPECT_TRUE(s.in_string_or_comment(t.find('q')));
  EXPECT_FALSE(s.in_string_or_comment(0));
  // No text was ever set on this state, so the queries must answer false or nullopt instead of
  // failing.
  SyntaxState none(Language::Toml);
  EXPECT_FALSE(none.in_string_or_comment(0));
  EXPECT_EQ(none.expand_selection(0, 1), std::nullopt);
  EXPECT_EQ(none.matching_bracket(0, {}, true), std::nullopt);
}

}  // namespace
