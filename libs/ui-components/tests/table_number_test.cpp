/*
 * Checks how cell text is read as a number and how rows are sorted by it. read_number turns text
 * into an optional double, total_order_key maps a double to a key whose plain < gives the sort
 * order, and visible_rows and compare_rows are tested on whole columns that mix numbers, words and
 * missing cells.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui_components/table/number.hpp"
#include "ui_components/table/table.hpp"

namespace {

using ui_components::table::read_number;
using ui_components::table::total_order_key;

TEST(TableNumber, ReadsTheDecimalSyntaxAndNothingElse) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Values out of range are accepted, not refused: 1e400 becomes infinity and 1e-400 becomes zero.
  // Surrounding spaces, hexadecimal and nan(1) are refused, although strtod would take them.
  const Case cases[] = {
      {"+1", 1.0},       {"-1", -1.0},         {"1e3", 1000.0},  {"2.5E-3", 0.0025}, {"1.", 1.0},
      {".5", 0.5},       {"Infinity", inf},    {"-inf", -inf},   {"INF", inf},       {"1e400", inf},
      {"-1e400", -inf},  {"1e-400", 0.0},      {"0", 0.0},       {"007", 7.0},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
      {"", std::nullopt},   {"+", std::nullopt},  {".", std::nullopt},    {"1e", std::nullopt},
      {"1e+", std::nullopt}, {"++1", std::nullopt}, {"infinit", std::nullopt}, {"1,5", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_number(c.text);
    // Stopping on a presence mismatch ensures that c.value holds a number whenever got does.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.text;
    }
  }
  // NaN is unequal to itself, so these texts can't go in the table above; isnan and the sign bit
  // are checked instead.
  for (const char* t : {"nan", "NaN", "+nan", "-NAN"}) {
    const auto got = read_number(t);
    ASSERT_TRUE(got && std::isnan(*got)) << t;
    EXPECT_EQ(std::signbit(*got), t[0] == '-') << t;
  }
  // -0 == 0 is true, so only the sign bit shows that the minus survived, also after underflow.
  EXPECT_TRUE(std::signbit(*read_number("-0")));
  EXPECT_TRUE(std::signbit(*read_number("-1e-400")));
}

TEST(TableNumber, TotalOrder) {
  // Ascending by totalOrder: a "-nan" before everything, "NaN" after everything, -0 before 0.
  const char* ascending[] = {"-nan", "-inf", "-1e300", "-1", "-0", "0", "1e-300", "1", "1e3", "Infinity", "NaN"};
  // Testing neighbours is enough, since < on the keys carries over to pairs further apart.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(total_order_key(*read_number(ascending[i])), total_order_key(*read_number(ascending[i + 1])))
        << ascending[i] << " < " << ascending[i + 1];
}

TEST(TableSort, NumbersAsNumbersWordsAsLowerCasedText) {
  namespace t = ui_components::table;
  using Rows = std::vector<t::Row>;
  const t::TableColumn cols[] = {{"v", ui::element::Length::fixed(4)}};
  const t::TableSpec spec{cols, "t", true, false};
  struct Case {
    const char* name;
    Rows rows;
    std::uint64_t column;
    // 1 sorts ascending, 0 descending, and 2 leaves the rows unsorted.
    std::uint8_t direction;
    std::vector<std::uint64_t> expected;
  };
  // Expected values are row indices in display order. Numbers come before words: 10, x, 9
  // ascending is 9, 10, x, hence {2, 0, 1}. Descending must still keep equal cells in input order,
  // so reversing an ascending result would be wrong.
  const Case cases[] = {
      {"mixed ascending", {{"10"}, {"x"}, {"9"}}, 0, 1, {2, 0, 1}},
      {"mixed descending", {{"10"}, {"x"}, {"9"}}, 0, 0, {1, 0, 2}},
      {"unsorted keeps the filtered order", {{"10"}, {"x"}, {"9"}}, 0, 2, {0, 1, 2}},
      {"a column past the last keeps the filtered order", {{"b"}, {"a"}, {"c"}}, 5, 1, {0, 1, 2}},
      {"-0 before 0, NaN last, -nan first", {{"0"}, {"NaN"}, {"-0"}, {"-nan"}, {"inf"}}, 0, 1, {3, 2, 0, 4, 1}},
      {"Unicode lower case: Äb before b", {{"b"}, {"Äb"}, {"äa"}}, 0, 1, {0, 2, 1}},
      {"equal cells keep their order", {{"a"}, {"A"}, {"a"}}, 0, 0, {0, 1, 2}},
      {"a missing cell is empty text, sorted first", {{"b"}, {}, {"a"}}, 0, 1, {1, 2, 0}},
      {"a prefix sorts first", {{"ab"}, {"a"}}, 0, 1, {1, 0}},
  };
  for (const auto& c : cases) {
    t::TableState state;
    state.sort_column = c.column;
    state.sort_direction = c.direction;
    // The loop after this asks compare_rows whether the later row comes before the earlier one.
    // The answer must be false for equal cells too, as a strict ordering requires.
    EXPECT_EQ(t::visible_rows(spec, state, c.rows), c.expected) << c.name;
    // compare_rows agrees with the order visible_rows produced.
    for (std::size_t i = 0; i + 1 < c.expected.size(); ++i)
      EXPECT_FALSE(t::compare_rows(c.rows, c.column, c.direction, c.expected[i + 1], c.expected[i])) << c.name;
  }
}

}  // namespace
