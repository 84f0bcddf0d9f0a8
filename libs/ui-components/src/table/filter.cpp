/*
 * Turns a filter query into the ascending indexes of the rows that match it. The text is parsed,
 * compile_conditions flattens the expression tree into a node array with children before parents,
 * and resolve_query binds field names to columns, drops conditions on unknown fields and
 * lower-cases the texts. condition_predicate then evaluates the nodes in one pass for each row,
 * using per-thread scratch buffers. A query that does not parse is searched for as plain text
 * instead, and one that leaves no root keeps every row.
 */
#include "ui_components/table/filter.hpp"

#include <charconv>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <cmath>
#include <numeric>

#include "fuzzy/unicode.hpp"
#include "ui_components/table/number.hpp"

namespace ui_components::table::filter {

namespace {

using filter_query::FilterExpr;
using filter_query::FilterOp;
using filter_query::FilterValue;
using Kind = QueryNode::Kind;

// Only A to Z change; the bytes of multi-byte UTF-8 characters pass through as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// Compares in place without allocating, which lets field_column be noexcept.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::vector<std::uint64_t> every_row(std::size_t n) {
  std::vector<std::uint64_t> out(n);
  std::iota(out.begin(), out.end(), std::uint64_t{0});
  return out;
}

// Returns the new node's index. Callers push children first, so a node's a and b, where they name
// nodes, are smaller than its own index; the single-pass loops further down depend on that.
std::uint32_t push(CompiledQuery& q, QueryNode n) {
  q.nodes.push_back(n);
  return static_cast<std::uint32_t>(q.nodes.size() - 1);
}

// "=": the same text, or the same number when both read as numbers (NaN never does).
bool equals(std::string_view cell, std::optional<double> cell_number, std::string_view value,
            std::optional<double> value_number) {
  // Text comes first, so a cell "nan" equals the value "nan" although NaN is not equal to itself
  // as a number. The numeric test below lets a cell "1.0" equal the value "1".
  if (cell == value) return true;
  return cell_number && value_number && !std::isnan(*cell_number) && !std::isnan(*value_number) &&
         *cell_number == *value_number;
}

// The lower-cased cells of the row under test, each lowered when first read.
struct LoweredRow {
  // A view of the caller's row, so cell() and number() may be used only while that row lives and
  // until the next reset.
  std::span<const std::string> cells;
  std::vector<std::string> lowered;
  std::vector<std::uint8_t> done;
  std::vector<std::uint8_t> number_done;
  std::vector<std::optional<double>> numbers;

  void reset(std::span<const std::string> row) {
    cells = row;
    // The buffers only grow, so strings keep their capacity from row to row. Old contents stay in
    // them; the cleared flags below are what mark them as stale.
    if (lowered.size() < row.size()) lowered.resize(row.size());
    done.assign(row.size(), 0);
    number_done.assign(row.size(), 0);
    if (numbers.size() < row.size()) numbers.resize(row.size());
  }
  std::string_view cell(std::uint64_t c) {
    // A row shorter than its column list reads as having empty cells there, and number() gives no
    // number for them.
    if (c >= cells.size()) return {};
    if (!done[c]) {
      fuzzy::unicode::lower_text_into(cells[c], lowered[c]);
      done[c] = 1;
    }
    return lowered[c];
  }
  std::optional<double> number(std::uint64_t c) {
    if (c >= cells.size()) return std::nullopt;
    if (!number_done[c]) {
      // Reading the lower-cased text gives the same number, since read_number ignores case in
      // "inf", "nan" and the exponent letter.
      numbers[c] = read_number(cell(c));
      number_done[c] = 1;
    }
    return numbers[c];
  }
};

// c.value and c.items must already be lower-cased, because the cell is; resolve_fields does this.
// value_number is read_number(c.value), worked out once for the query rather than for each row.
bool holds(const ResolvedCondition& c, std::optional<double> value_number, LoweredRow& row) {
  const std::string_view cell = row.cell(c.column);
  switch (c.code) {
    case FilterOp::Eq:
      return equals(cell, row.number(c.column), c.value, value_number);
    case FilterOp::Ne:
      return !equals(cell, row.number(c.column), c.value, value_number);
    case FilterOp::Gt:
    case FilterOp::Lt:
    case FilterOp::Ge:
    case FilterOp::Le: {
      const auto a = row.number(c.column);
      int order = 0;  // -1, 0, 1; 2 when a NaN takes part
      if (a && value_number) {
        if (std::isnan(*a) || std::isnan(*value_number)) {
          order = 2;
        } else {
          order = *a < *value_number ? -1 : (*a > *value_number ? 1 : 0);
        }
      } else {
        // When either side is not a number, both are compared as bytes: a cell "apple" against the
        // value 10 gives 1, because 'a' sorts after '1', so "greater than" holds.
        const int r = cell.compare(c.value);
        order = r < 0 ? -1 : (r > 0 ? 1 : 0);
      }
      // A NaN on either side makes all four order tests false, including "at least" and "at most".
      if (order == 2) return false;
      switch (c.code) {
        case FilterOp::Gt: return order > 0;
        case FilterOp::Lt: return order < 0;
        case FilterOp::Ge: return order >= 0;
        default: return order <= 0;
      }
    }
    case FilterOp::In:
    case FilterOp::NotIn: {
      bool any = false;
      // Without items the single value stands in for the list, so "in" acts as "=" and "not in" as
      // its opposite.
      if (c.items.empty()) {
        any = equals(cell, row.number(c.column), c.value, value_number);
      } else {
        for (const auto& item : c.items)
          if (equals(cell, row.number(c.column), item, read_number(item))) {
            any = true;
            break;
          }
      }
      return c.code == FilterOp::In ? any : !any;
    }
    case FilterOp::NotLike:
      return cell.find(c.value) == std::string_view::npos;
    default:  // ":" and "like": contains
      return cell.find(c.value) != std::string_view::npos;
  }
}

// The term must be lower-cased already. A row without cells holds no term, not even an empty one.
bool term_holds(std::string_view term, LoweredRow& row) {
  for (std::size_t c = 0; c < row.cells.size(); ++c)
    if (row.cell(c).find(term) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Gives the text form that conditions are compared with. A list is joined with commas, so 1, 2 and
// 3 become "1,2,3", and an empty list becomes an empty string.
std::string value_text(const FilterValue& value) {
  struct Visitor {
    std::string operator()(const FilterValue::Text& t) const { return t.text; }
    std::string operator()(const FilterValue::Number& n) const {
      if (std::isnan(n.value)) return "NaN";
      if (std::isinf(n.value)) return n.value < 0 ? "-inf" : "inf";
      // Shortest digits that read back as the same double, never with an exponent.
      char buffer[400];
      // The buffer holds the longest results: 309 digits for the largest double and 326 characters
      // for 5e-324, plus a sign. The conversion therefore cannot run out of room, and r.ec is not
      // looked at.
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, n.value, std::chars_format::fixed);
      return std::string(buffer, r.ptr);
    }
    std::string operator()(const FilterValue::Bool& b) const { return b.value ? "true" : "false"; }
    std::string operator()(const FilterValue::Null&) const { return "null"; }
    std::string operator()(const FilterValue::List& l) const {
      std::string out;
      for (std::size_t i = 0; i < l.items.size(); ++i) {
        if (i > 0) out += ',';
        out += value_text(l.items[i]);
      }
      return out;
    }
  };
  return std::visit(Visitor{}, value.value);
}

// Appends the nodes of expr to out in post-order and returns the index of its root, or none when
// nothing but incomplete parts were found. result carries the outcome of the subtree finished last
// up to the frame that waits for it.
std::optional<std::uint32_t> compile_conditions(const FilterExpr& expr, CompiledQuery& out) {
  // An explicit stack: a long chain of words is as deep as it is long.
  struct Frame {
    const FilterExpr* e;
    // Counts the children already started: a Not pops its frame at 1, an And or Or at 2 with its
    // left result saved in between.
    int stage = 0;
    std::optional<std::uint32_t> left;
  };
  std::vector<Frame> stack{{&expr, 0, std::nullopt}};
  std::optional<std::uint32_t> result;
  while (!stack.empty()) {
    // push_back can move the frames, so f is not to be used after a child is pushed. Each branch
    // that pushes sets stage and left first and then continues.
    Frame& f = stack.back();
    const auto& node = f.e->node;
    if (const auto* c = std::get_if<FilterExpr::Compare>(&node)) {
      Condition cond{ascii_lower(c->field), c->op, filter_query::op_text(c->op), value_text(c->value), {}};
      // The items are kept one by one beside the joined text, so that an item with a comma in it
      // still counts as one.
      if (const auto* list = std::get_if<FilterValue::List>(&c->value.value))
        for (const auto& item : list->items) cond.items.push_back(value_text(item));
      out.conditions.push_back(std::move(cond));
      result = push(out, {Kind::Condition, static_cast<std::uint32_t>(out.conditions.size() - 1), 0});
      stack.pop_back();
    } else if (const auto* t = std::get_if<FilterExpr::Text>(&node)) {
      out.terms.push_back(t->text);
      result = push(out, {Kind::Term, static_cast<std::uint32_t>(out.terms.size() - 1), 0});
      stack.pop_back();
    } else if (std::holds_alternative<FilterExpr::Incomplete>(node)) {
      // An unfinished part produces no node. The reset matters, since result may still hold the
      // left sibling's index.
      result.reset();
      stack.pop_back();
    } else if (const auto* n = std::get_if<FilterExpr::Not>(&node)) {
      if (f.stage == 0) {
        f.stage = 1;
        const FilterExpr* child = n->child.get();
        stack.push_back({child, 0, std::nullopt});
        continue;
      }
      // Negating nothing stays nothing: without a child node no Not is added.
      if (result) result = push(out, {Kind::Not, *result, 0});
      stack.pop_back();
    } else {
      const bool is_and = std::holds_alternative<FilterExpr::And>(node);
      const FilterExpr* l = is_and ? std::get<FilterExpr::And>(node).left.get() : std::get<FilterExpr::Or>(node).left.get();
      const FilterExpr* r = is_and ? std::get<FilterExpr::And>(node).right.get() : std::get<FilterExpr::Or>(node).right.get();
      if (f.stage == 0) {
        f.stage = 1;
        stack.push_back({l, 0, std::nullopt});
        continue;
      }
      if (f.stage == 1) {
        f.stage = 2;
        f.left = result;
        stack.push_back({r, 0, std::nullopt});
        continue;
      }
      // An operator with one side gone is its other side.
      if (f.left && result) {
        result = push(out, {is_and ? Kind::And : Kind::Or, *f.left, *result});
      } else if (f.left) {
        // With only the right side left, result already holds it; with both gone it is already
        // empty. That leaves the left side as the one case to copy.
        result = f.left;
      }
      stack.pop_back();
    }
  }
  return result;
}

std::expected<CompiledQuery, std::string> compile_query(std::string_view query) {
  const std::string_view trimmed = fuzzy::unicode::trim_white_space(query);
  CompiledQuery out;
  // A blank query compiles to no nodes and no root, which condition_predicate treats as true for
  // each row.
  if (trimmed.empty()) return out;
  auto parsed = filter_query::parse_expression(trimmed);
  if (!parsed) return std::unexpected(parse_error_text(parsed.error()));
  out.root = compile_conditions(parsed->expr, out);
  return out;
}

// Titles that differ only in ASCII case count as the same, and the first such column wins.
std::optional<std::uint64_t> field_column(std::string_view field, std::span<const TableColumn> columns) noexcept {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (ascii_equal_ignoring_case(columns[i].title, field)) return i;
  return std::nullopt;
}

// resolve_fields writes each ResolvedCondition into memory that held a Condition, so a larger or
// more strictly aligned type would overwrite conditions still to be read.
static_assert(sizeof(ResolvedCondition) <= sizeof(Condition) && alignof(ResolvedCondition) <= alignof(Condition),
              "a resolved condition must fit in the place of a condition");
// release() is noexcept and runs both of these operations; a throw from either would end the
// program.
static_assert(std::is_nothrow_default_constructible_v<Condition> && std::is_nothrow_destructible_v<ResolvedCondition>);

// Moving the vector hands over its buffer without touching the elements, which matters because
// they are ResolvedCondition objects in a vector of Condition. Zeroing other.size_ leaves the
// source nothing to destroy.
ResolvedConditions::ResolvedConditions(ResolvedConditions&& other) noexcept
    : storage_(std::move(other.storage_)), size_(std::exchange(other.size_, 0)) {}

ResolvedConditions& ResolvedConditions::operator=(ResolvedConditions&& other) noexcept {
  if (this != &other) {
    // The old buffer has to be released first: assigning over storage_ directly would run
    // Condition destructors on resolved conditions.
    release();
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ResolvedConditions::~ResolvedConditions() { release(); }

const ResolvedCondition* ResolvedConditions::data() const noexcept {
  const void* p = storage_.data();
  // The buffer is typed as Condition, so launder is needed to reach the objects of another type
  // that were built in it.
  return p ? std::launder(static_cast<const ResolvedCondition*>(p)) : nullptr;
}

// Hands the buffer back to the vector in a state it can destroy: the resolved conditions go first,
// then an empty Condition is built in each slot, and only then does clear() run its destructors.
// Skipping the rebuild would destroy objects that do not exist.
void ResolvedConditions::release() noexcept {
  auto* base = reinterpret_cast<std::byte*>(static_cast<void*>(storage_.data()));
  if (!base) return;
  std::destroy_n(std::launder(reinterpret_cast<ResolvedCondition*>(base)), size_);
  size_ = 0;
  for (std::size_t i = 0; i < storage_.size(); ++i) ::new (static_cast<void*>(base + i * sizeof(Condition))) Condition();
  storage_.clear();
}

// Converts the conditions inside their own allocation. Conditions on unknown fields are dropped
// and the rest close up in order, so three conditions with the middle one unknown give resolved
// conditions 0 and 1.
ResolvedConditions resolve_fields(std::vector<Condition> conditions, std::span<const TableColumn> columns) {
  ResolvedConditions out;
  const std::size_t n = conditions.size();
  out.storage_ = std::move(conditions);
  auto* base = reinterpret_cast<std::byte*>(static_cast<void*>(out.storage_.data()));
  // Condition i is read before resolved condition k <= i is written, and resolved conditions
  // are smaller, so a write never reaches a condition not yet read: output k ends at
  // (k + 1) × sizeof(ResolvedCondition), before input k + 1 begins.
  std::size_t i = 0;
  try {
    for (; i < n; ++i) {
      Condition* c = std::launder(reinterpret_cast<Condition*>(base + i * sizeof(Condition)));
      const auto column = field_column(c->field, columns);
      if (!column) {
        std::destroy_at(c);
        continue;
      }
      // Built in a local first, because the output slot can be the very place c occupies: until
      // something is dropped, both start at the same address when k and i are 0. Only after c is
      // destroyed may that memory be reused.
      ResolvedCondition r{c->code, c->op, *column, fuzzy::unicode::lower_text(c->value), std::move(c->items)};
      for (auto& item : r.items) item = fuzzy::unicode::lower_text(item);
      std::destroy_at(c);
      ::new (static_cast<void*>(base + out.size_ * sizeof(ResolvedCondition))) ResolvedCondition(std::move(r));
      // Raised only once the object exists, so that release() destroys exactly the finished ones
      // if a later step throws.
      ++out.size_;
    }
  } catch (...) {
    // Condition i and those after it are still whole; release() rebuilds every place.
    std::destroy_n(std::launder(reinterpret_cast<Condition*>(base + i * sizeof(Condition))), n - i);
    throw;
  }
  return out;
}

std::string parse_error_text(const filter_query::FilterParseError& error) { return error.message(); }

// The last condition on a field wins. The comparison is exact and compiled field names are in
// ASCII lower case, so field has to be passed that way. The returned view points into conditions.
std::optional<std::string_view> condition_value(std::span<const Condition> conditions, std::string_view field) {
  for (auto it = conditions.rbegin(); it != conditions.rend(); ++it)
    if (it->field == field) return std::string_view(it->value);
  return std::nullopt;
}

ResolvedQuery resolve_query(CompiledQuery query, std::span<const TableColumn> columns) {
  ResolvedQuery out;
  // Where each condition lands after resolution (none: dropped).
  std::vector<std::optional<std::uint32_t>> moved(query.conditions.size());
  // Numbers the surviving conditions with the same test resolve_fields uses, so the two agree:
  // fields name, bogus, age become 0, none, 1. This must run before the conditions are moved away
  // below.
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < query.conditions.size(); ++i)
    if (field_column(query.conditions[i].field, columns)) moved[i] = next++;
  out.conditions = resolve_fields(std::move(query.conditions), columns);
  // numbers runs parallel to conditions; condition_predicate reads both with one index.
  for (const auto& c : out.conditions) out.numbers.push_back(read_number(c.value));
  out.terms.reserve(query.terms.size());
  for (const auto& t : query.terms) out.terms.push_back(fuzzy::unicode::lower_text(t));
  // Children come before their parents, so one pass rebuilds the tree without the dropped
  // leaves (an operator with one side gone is its other side).
  std::vector<std::optional<std::uint32_t>> at(query.nodes.size());
  for (std::size_t i = 0; i < query.nodes.size(); ++i) {
    const QueryNode n = query.nodes[i];
    auto add = [&](QueryNode m) {
      out.nodes.push_back(m);
      return static_cast<std::uint32_t>(out.nodes.size() - 1);
    };
    switch (n.kind) {
      case Kind::Condition:
        if (moved[n.a]) at[i] = add({Kind::Condition, *moved[n.a], 0});
        break;
      case Kind::Term:
        at[i] = add(n);
        break;
      case Kind::Not:
        if (at[n.a]) at[i] = add({Kind::Not, *at[n.a], 0});
        break;
      case Kind::And:
      case Kind::Or:
        if (at[n.a] && at[n.b]) {
          at[i] = add({n.kind, *at[n.a], *at[n.b]});
        } else {
          // Example: an unknown field joined by And with age:3 has nodes 0, 1 and 2. at[0] is
          // none, at[1] is 0, and the And takes over at[1], so the query becomes age:3 alone.
          at[i] = at[n.a] ? at[n.a] : at[n.b];
        }
        break;
    }
  }
  // The root itself may have been dropped; out.root is then empty and the query no longer
  // restricts anything.
  if (query.root) out.root = at[*query.root];
  return out;
}

// The buffers are thread_local so that testing many rows does not allocate anew for each one; row
// keeps a view of cells after returning, which the next reset replaces.
bool condition_predicate(const ResolvedQuery& query, std::span<const std::string> cells) {
  if (!query.root) return true;
  thread_local LoweredRow row;
  thread_local std::vector<std::uint8_t> values;
  row.reset(cells);
  // Children before parents: one pass in node order evaluates the tree (only what the
  // root reaches is kept, and the root is the last node).
  values.assign(*query.root + 1, 0);
  for (std::uint32_t i = 0; i <= *query.root; ++i) {
    const QueryNode& n = query.nodes[i];
    bool v = false;
    switch (n.kind) {
      case Kind::Condition: v = holds(query.conditions[n.a], query.numbers[n.a], row); break;
      case Kind::Term: v = term_holds(query.terms[n.a], row); break;
      case Kind::Not: v = !values[n.a]; break;
      case Kind::And: v = values[n.a] && values[n.b]; break;
      case Kind::Or: v = values[n.a] || values[n.b]; break;
    }
    values[i] = v;
  }
  return values[*query.root];
}

// needle must be lower-cased by the caller, as filter_rows does. Each cell is searched alone, so a
// match cannot span two cells.
bool text_predicate(std::string_view needle, std::span<const std::string> cells) {
  thread_local std::string lowered;
  for (const auto& cell : cells) {
    fuzzy::unicode::lower_text_into(cell, lowered);
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::uint64_t> matching_rows(const RowPredicate& predicate, std::span<const Row> rows, std::uint64_t first,
                                         std::uint64_t end) {
  std::vector<std::uint64_t> out;
  // Clamping end keeps rows[i] in range; a first at or past it gives an empty result.
  end = std::min<std::uint64_t>(end, rows.size());
  for (std::uint64_t i = first; i < end; ++i)
    if (predicate(rows[i])) out.push_back(i);
  return out;
}

std::vector<std::uint64_t> filter_rows(std::string_view query, std::span<const TableColumn> columns,
                                       std::span<const Row> rows) {
  const std::string_view trimmed = fuzzy::unicode::trim_white_space(query);
  if (trimmed.empty()) return every_row(rows.size());
  auto compiled = compile_query(trimmed);
  // Text that is not a valid expression, such as one still being typed, is looked for literally in
  // the cells instead of being reported as an error.
  if (!compiled) {
    const std::string needle = fuzzy::unicode::lower_text(trimmed);
    return matching_rows([&](std::span<const std::string> cells) { return text_predicate(needle, cells); }, rows, 0,
                         rows.size());
  }
  const ResolvedQuery resolved = resolve_query(std::move(*compiled), columns);
  // Here only incomplete parts or unknown fields were given. The predicate would accept each row
  // anyway, so the scan is skipped.
  if (!resolved.root) return every_row(rows.size());
  return matching_rows([&](std::span<const std::string> cells) { return condition_predicate(resolved, cells); },
                       rows, 0, rows.size());
}

}  // namespace ui_components::table::filter
