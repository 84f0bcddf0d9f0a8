/*
 * Checks which table rows a text query selects and how the query is taken apart. The table-driven
 * tests pass a query, the columns and the rows to filter_rows and compare the row indices it
 * returns, which are places in the input rows. The later tests call the single steps directly:
 * compile_query gives conditions and bare terms, resolve_fields ties field names to column
 * numbers, and value_text and parse_error_text produce texts. A row's cells are matched to columns
 * by position, and a row may have fewer cells than there are columns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter-query/filter_query.hpp"
#include "ui_components/table/filter.hpp"

namespace {

namespace f = ui_components::table::filter;
using ui_components::table::TableColumn;
using ui::element::Length;
using Rows = std::vector<f::Row>;

// Cell 0 of a row belongs to Status, cell 1 to price and so on, which is why price rows start with
// one empty cell and tag rows with two.
const TableColumn kColumns[] = {{"Status", Length::fixed(8)}, {"price", Length::fixed(6)}, {"tag", Length::fixed(6)},
                                {"name", Length::fixed(10)}};

struct Case {
  const char* query;
  Rows rows;
  std::vector<std::uint64_t> expected;
};

// EXPECT rather than ASSERT lets the remaining queries run after a mismatch, and the query text
// names the failing case.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(f::filter_rows(c.query, kColumns, c.rows), c.expected) << c.query;
}

TEST(TableFilter, Comparisons) {
  // The last row has no cells at all. It still takes part: it fails status:open but passes
  // status!=open.
  const Rows status = {{"Open"}, {"reopened"}, {"closed"}, {}};
  // "abc" can't be read as a number, so it is compared as text: "abc" sorts after "9" and before
  // "nan", which puts row 2 in the results of price>9 and price<nan.
  const Rows prices = {{"", "10"}, {"", "9.5"}, {"", "abc"}, {"", "1.50"}, {"", "1.5"}, {"", "NaN"}};
  run({
      {"status:open", status, {0, 1}},
      {"status=open", status, {0}},
      {"status!=open", status, {1, 2, 3}},
      {"Status:x", status, {}},
      {"STATUS:close", status, {2}},
      {"price>9", prices, {0, 1, 2}},
      // Equal as numbers: 1.50 and 1.5 (the value is read as 1.5).
      {"price=1.50", prices, {3, 4}},
      {"price!=1.5", prices, {0, 1, 2, 5}},
      {"price>=1.50", prices, {0, 1, 2, 3, 4}},
      // NaN takes part: false for the ordering operators.
      {"price<100", prices, {0, 1, 3, 4}},
      // NaN is never equal as a number, but the texts are equal.
      {"price=nan", prices, {5}},
      {"price<nan", prices, {2}},
      {"status LIKE pen", status, {0, 1}},
      {"status NOT LIKE pen", status, {2, 3}},
  });
}

TEST(TableFilter, ConnectivesAsWritten) {
  const Rows rows = {{"open", "1", "", "invoice"}, {"closed", "2", "", "Urgent INVOICE"}, {"pending", "3", "", "x"}};
  // Words side by side must both be found, in any order and case: "invoice urgent" keeps only row
  // 1, "Urgent INVOICE". Bare words are looked for without naming a column.
  run({
      {"status:open or status:closed", rows, {0, 1}},
      {"not status:open", rows, {1, 2}},
      {"status:open and price=1", rows, {0}},
      {"status:open and price=2", rows, {}},
      {"not (status:open or status:closed)", rows, {2}},
      {"invoice", rows, {0, 1}},
      {"invoice urgent", rows, {1}},
      {"invoice or x", rows, {0, 1, 2}},
      // Unknown fields and fields without a value drop out; an operator keeps its other side.
      {"nosuchfield:x", rows, {0, 1, 2}},
      {"status:", rows, {0, 1, 2}},
      {"nosuchfield:x or status:open", rows, {0}},
      {"not nosuchfield:x", rows, {0, 1, 2}},
      {"nosuchfield:x and not status:open", rows, {1, 2}},
      {"   ", rows, {0, 1, 2}},
  });
}

TEST(TableFilter, InLists) {
  const Rows rows = {{"", "", "a"}, {"", "", "B"}, {"", "", "a,b"}, {"", "", "c"}, {"", "", "1.0"}};
  // IN compares whole cells, not parts of them, so the cell "a,b" is not in (a, b), while "B" is
  // because case is ignored. Numbers in the list compare as numbers: 1 finds the cell "1.0".
  run({
      {"tag IN (a, b)", rows, {0, 1}},
      {"tag NOT IN (a, b)", rows, {2, 3, 4}},
      {"tag IN (1)", rows, {4}},
      // Lower-case "in" is not the operator: the whole text is searched for.
      {"tag in (a, b)", rows, {}},
  });
}

TEST(TableFilter, FallbackOnParseErrors) {
  // The unclosed parenthesis makes the query unparsable, so its whole text is searched for,
  // ignoring case. Row 1 lacks the parenthesis and drops out; row 2 matches through its second
  // cell.
  const Rows rows = {{"(status:open"}, {"status:open"}, {"x", "(STATUS:OPEN)"}, {}};
  run({{"(status:open", rows, {0, 2}}});
}

TEST(TableFilter, ValueTexts) {
  using V = filter_query::FilterValue;
  struct C {
    V value;
    const char* text;
  };
  std::vector<C> cases;
  cases.push_back({V::Number{1.5}, "1.5"});
  cases.push_back({V::Number{1e3}, "1000"});
  cases.push_back({V::Number{-std::numeric_limits<double>::infinity()}, "-inf"});
  cases.push_back({V::Number{std::numeric_limits<double>::infinity()}, "inf"});
  cases.push_back({V::Number{std::numeric_limits<double>::quiet_NaN()}, "NaN"});
  cases.push_back({V::Number{0.1}, "0.1"});
  // Large numbers are written out in full digits, without an exponent.
  cases.push_back({V::Number{1e21}, "1000000000000000000000"});
  cases.push_back({V::Bool{true}, "true"});
  cases.push_back({V::Null{}, "null"});
  cases.push_back({V::Text{"Hé"}, "Hé"});
  // A list inside a list is flattened into one comma-separated text: "a" and the inner (2, "x")
  // give "a,2,x".
  V::List inner;
  inner.items.push_back(V::Number{2});
  inner.items.push_back(V::Text{"x"});
  V::List outer;
  outer.items.push_back(V::Text{"a"});
  outer.items.push_back(std::move(inner));
  cases.push_back({std::move(outer), "a,2,x"});
  for (const auto& c : cases) EXPECT_EQ(f::value_text(c.value), c.text);
  // Through the parser: 1.50 and 1e3 as written in a query.
  auto q = f::compile_query("price=1.50 and price<1e3");
  // The following lines read through q, so a failed parse has to end the test here.
  ASSERT_TRUE(q);
  ASSERT_EQ(q->conditions.size(), 2u);
  EXPECT_EQ(q->conditions[0].value, "1.5");
  EXPECT_EQ(q->conditions[1].value, "1000");
}

TEST(TableFilter, CompileWalksInOrderAndLowersFieldNames) {
  // Field names are lower-cased but values keep their case (Bo). "status:" has no value and leaves
  // no condition, so three remain, in the order written across the parentheses.
  auto q = f::compile_query("  Year>2000 and (name:Bo or not Tag:x) free \"two words\" status: ");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->conditions.size(), 3u);
  EXPECT_EQ(q->conditions[0].field, "year");
  EXPECT_EQ(q->conditions[0].op, ">");
  EXPECT_EQ(q->conditions[1].field, "name");
  EXPECT_EQ(q->conditions[1].value, "Bo");
  // This condition stands under a "not", yet its operator is still the plain ":"; the negation
  // isn't folded into the condition.
  EXPECT_EQ(q->conditions[2].op, ":");
  EXPECT_EQ(q->terms, (std::vector<std::string>{"free", "two words"}));
  EXPECT_TRUE(f::compile_query("")->conditions.empty());
  auto bad = f::compile_query("(a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), filter_query::parse_expression("(a").error().message());
}

TEST(TableFilter, LongQueriesDoNotRecurse) {
  // 200000 words make one very long chain of terms. Handling it with a nested call per word could
  // exhaust the stack, so this guards the iterative walk.
  std::string query;
  for (int i = 0; i < 200000; ++i) query += "w ";
  const Rows rows = {{"w"}, {"x"}};
  EXPECT_EQ(f::filter_rows(query, kColumns, rows), (std::vector<std::uint64_t>{0}));
}

TEST(TableFilterResolution, Cases) {
  const TableColumn cols[] = {{"YEAR", Length::fixed(4)}, {"Ä", Length::fixed(4)}, {"year", Length::fixed(4)},
                              {"v", Length::fixed(4)}};
  // The operator kind is the same for each condition built here; the checks below tell them apart
  // by the operator text alone.
  auto cond = [](std::string field, std::string_view op, std::string value) {
    return f::Condition{std::move(field), filter_query::FilterOp::Contains, op, std::move(value), {}};
  };
  std::vector<f::Condition> in;
  in.push_back(cond("year", ">", "2000"));
  in.push_back(cond("nosuch", ":", "x"));
  in.push_back(cond("ä", ":", "x"));
  in.push_back(cond("v", ":", "ÄB"));
  in.push_back(cond("v", "not like", "ΟΔΟΣ"));
  in.push_back(cond("v", "=", "İ"));
  const auto out = f::resolve_fields(std::move(in), cols);
  // Two of the six conditions are dropped: "nosuch" names no column, and "ä" does not find the
  // title "Ä". Field lookup thus folds only ASCII case, as "year" does find "YEAR", whereas the
  // values below are lower-cased by Unicode rules.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].column, 0u);  // the first of two equal titles
  EXPECT_EQ(out[0].op, ">");
  EXPECT_EQ(out[1].column, 3u);
  EXPECT_EQ(out[1].value, "äb");
  EXPECT_EQ(out[2].op, "not like");
  EXPECT_EQ(out[2].value, "οδος");  // final sigma in context
  // One capital letter can become two code points, so a lowered value may be longer than its
  // input.
  EXPECT_EQ(out[3].value, "i\u0307");
  std::vector<f::Condition> unknown;
  unknown.push_back(cond("nosuch", ":", "x"));
  EXPECT_TRUE(f::resolve_fields(std::move(unknown), cols).empty());
}

TEST(TableFilterLookup, ConditionValueAndErrorText) {
  auto q = f::compile_query("year>2000 year<2010");
  ASSERT_TRUE(q);
  // With several conditions on one field the last one wins: 2010, not 2000.
  EXPECT_EQ(f::condition_value(q->conditions, "year"), "2010");
  // The lookup compares names exactly. compile_query has already lower-cased the stored names, so
  // callers must pass lower case.
  EXPECT_EQ(f::condition_value(q->conditions, "YEAR"), std::nullopt);
  EXPECT_EQ(f::condition_value({}, "year"), std::nullopt);
  filter_query::FilterParseError e;
  e.kind = filter_query::FilterParseError::Kind::Value;
  e.expected = "value";
  e.found = "end of input";
  e.position = 4;
  EXPECT_EQ(f::parse_error_text(e), "parse error at pos 4: expected value, found end of input");
  // A genuine parser error has to read the same through both functions, so the hand-built one
  // above is not the only form covered.
  const auto real = filter_query::parse_expression("a or (b");
  ASSERT_FALSE(real);
  EXPECT_EQ(f::parse_error_text(real.error()), real.error().message());
}

}  // namespace
