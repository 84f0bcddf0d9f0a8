#pragma once
// The table's filter: which rows a query lets through. The query is read by the filter-query
// parser and its expression tree is evaluated as written (and, or, not; "not like" and
// "not in" negate "like" and "in"), naming columns by their titles. A query that does not
// parse becomes a case-insensitive substring search over every cell.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filter-query/filter_query.hpp"
#include "ui_components/table/column.hpp"

namespace ui_components::table::filter {

using Row = std::vector<std::string>;

// A comparison of the query: field name (ASCII lower-cased), operator text (":", "=", "!=",
// ">", "<", ">=", "<=", "like", "not like", "in", "not in") and value text; for a list value
// also the text of each item (what "in" compares with).
struct Condition {
  std::string field;
  filter_query::FilterOp code = filter_query::FilterOp::Contains;
  std::string_view op;
  std::string value;
  std::vector<std::string> items;
};

// A condition tied to a column: the operator text, the column index and the value (and items)
// in Unicode lower case.
struct ResolvedCondition {
  filter_query::FilterOp code = filter_query::FilterOp::Contains;
  std::string_view op;
  std::uint64_t column = 0;
  std::string value;
  std::vector<std::string> items;
};

// The shape of the query: leaves index the conditions or the terms.
struct QueryNode {
  enum class Kind : std::uint8_t { Condition, Term, And, Or, Not };
  Kind kind = Kind::Term;
  std::uint32_t a = 0;  // condition or term index; left operand or the negated one
  std::uint32_t b = 0;  // right operand
};

// The conditions and free terms in the order the walk meets them, and the tree over them
// (field-without-value nodes already dropped out).
struct CompiledQuery {
  std::vector<Condition> conditions;
  std::vector<std::string> terms;
  std::vector<QueryNode> nodes;
  std::optional<std::uint32_t> root;
};

// Every row index, ascending, that the query lets through.
std::vector<std::uint64_t> filter_rows(std::string_view query, std::span<const TableColumn> columns,
                                       std::span<const Row> rows);

// The trimmed query compiled, or the parse error's message.
std::expected<CompiledQuery, std::string> compile_query(std::string_view query);
// Appends the expression's conditions, terms and nodes; returns the node standing for it, or
// none when nothing of it is left (a field without a value).
std::optional<std::uint32_t> compile_conditions(const filter_query::FilterExpr& expr, CompiledQuery& out);

// A query value as text: numbers shortest and without exponent ("1.5", "1000", "inf", "-inf",
// "NaN"), "true"/"false", "null", lists joined by "," (nested lists too).
std::string value_text(const filter_query::FilterValue& value);

// The conditions resolve_fields kept, in the storage of the condition list they were made from:
// each ResolvedCondition takes the place of a Condition (it is smaller), so resolving a query
// allocates nothing for the list. Read-only; movable, not copyable.
class ResolvedConditions {
 public:
  ResolvedConditions() noexcept = default;
  ResolvedConditions(ResolvedConditions&& other) noexcept;
  ResolvedConditions& operator=(ResolvedConditions&& other) noexcept;
  ~ResolvedConditions();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const ResolvedCondition* data() const noexcept;
  const ResolvedCondition* begin() const noexcept { return data(); }
  const ResolvedCondition* end() const noexcept { return data() + size_; }
  const ResolvedCondition& operator[](std::size_t i) const noexcept { return data()[i]; }
  operator std::span<const ResolvedCondition>() const noexcept { return {data(), size_}; }

 private:
  friend ResolvedConditions resolve_fields(std::vector<Condition> conditions, std::span<const TableColumn> columns);
  // Ends the ResolvedConditions and puts empty Conditions back, so the vector can drop them.
  void release() noexcept;

  std::vector<Condition> storage_;  // its bytes hold size_ ResolvedConditions, packed from the start
  std::size_t size_ = 0;
};

// Ties each condition to the first column whose title equals its field (ASCII letters without
// regard to case, every other byte equal); conditions naming no column are dropped. Values are
// lower-cased in full Unicode; kept conditions keep their order. The result reuses the list's
// storage: the lower-cased values are the only allocations.
ResolvedConditions resolve_fields(std::vector<Condition> conditions, std::span<const TableColumn> columns);
// The column a field names, as resolve_fields finds it.
std::optional<std::uint64_t> field_column(std::string_view field, std::span<const TableColumn> columns) noexcept;

// The parse error's message ("parse error at pos {}: expected {}, found {}").
std::string parse_error_text(const filter_query::FilterParseError& error);
// The value text of the last condition on `field` (compared byte for byte), or none.
std::optional<std::string_view> condition_value(std::span<const Condition> conditions, std::string_view field);

// A compiled query with its fields resolved, ready to test rows.
struct ResolvedQuery {
  ResolvedConditions conditions;
  std::vector<std::string> terms;  // lower-cased
  std::vector<QueryNode> nodes;    // leaves index `conditions` and `terms`
  std::optional<std::uint32_t> root;  // none: every row passes
  std::vector<std::optional<double>> numbers;  // each condition's value read as a number
};
ResolvedQuery resolve_query(CompiledQuery query, std::span<const TableColumn> columns);

// Whether one row's cells satisfy the resolved query.
bool condition_predicate(const ResolvedQuery& query, std::span<const std::string> cells);
// Whether some cell, lower-cased, contains the lower-cased needle.
bool text_predicate(std::string_view needle, std::span<const std::string> cells);

using RowPredicate = std::function<bool(std::span<const std::string>)>;
// The indices in [first, end) of the rows that pass, ascending.
std::vector<std::uint64_t> matching_rows(const RowPredicate& predicate, std::span<const Row> rows, std::uint64_t first,
                                         std::uint64_t end);

}  // namespace ui_components::table::filter
