/*
 * Wraps tree-sitter parsing and queries, and evaluates the text predicates that tree-sitter stores
 * but leaves to its caller. Compiling a query turns each pattern's predicate steps into lists
 * addressed by pattern index. For a match, predicates_hold picks the list by that index, cuts the
 * captured nodes' text out of the source and tests it. A query owns its TSQuery and a predicate
 * its PCRE2 objects; moving either one leaves null pointers behind, so nothing is freed twice.
 */
#include "synhl/ts.hpp"

// Must precede the include: it maps the generic pcre2_ names to the 8-bit functions, which take
// UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <span>
#include <utility>

namespace synhl::ts {

// With a null "old" the whole text is parsed afresh. Otherwise "old" must already have been
// adjusted with ts_tree_edit, and it still belongs to the caller.
Tree parse(TSParser* parser, std::string_view text, const TSTree* old) {
  return Tree(ts_parser_parse_string(parser, old, text.data(), static_cast<std::uint32_t>(text.size())));
}

// Both offsets are clamped to the text, so a tree made from a longer text gives a shortened or
// empty view instead of an access out of range. The view borrows from "text".
std::string_view node_text(TSNode node, std::string_view text) {
  std::size_t s = std::min<std::size_t>(ts_node_start_byte(node), text.size());
  std::size_t e = std::min<std::size_t>(ts_node_end_byte(node), text.size());
  return e > s ? text.substr(s, e - s) : std::string_view{};
}

struct Query::Predicate {
  enum class Op : std::uint8_t { Eq, Match, AnyOf };
  Op op = Op::Eq;
  bool negate = false;
  bool any = false;
  std::uint32_t capture = 0;
  std::optional<std::uint32_t> other_capture;  // #eq? against a second capture
  std::string literal;                         // #eq? against a text
  std::vector<std::string> choices;            // #any-of?
  pcre2_code* regex = nullptr;                 // #match?
  pcre2_match_data* match_data = nullptr;

  Predicate() = default;
  // Setting the source's pointers to null keeps its destructor from freeing what the new object
  // now owns. This matters whenever a vector of predicates grows.
  Predicate(Predicate&& o) noexcept
      : op(o.op), negate(o.negate), any(o.any), capture(o.capture), other_capture(o.other_capture),
        literal(std::move(o.literal)), choices(std::move(o.choices)), regex(std::exchange(o.regex, nullptr)),
        match_data(std::exchange(o.match_data, nullptr)) {}
  Predicate& operator=(Predicate&&) = delete;
  ~Predicate() {
    if (match_data) pcre2_match_data_free(match_data);
    if (regex) pcre2_code_free(regex);
  }

  // Gives the bare result for one node; predicates_hold applies negate and any. A match test
  // writes to match_data although the method is const, so one predicate must not be tested by two
  // threads at once.
  bool test(std::string_view node, std::string_view other) const {
    switch (op) {
      case Op::Eq: return node == other;
      case Op::AnyOf: return std::find(choices.begin(), choices.end(), node) != choices.end();
      case Op::Match:
        // Searches anywhere in the node's text unless the pattern anchors itself. Negative results
        // cover both "no match" and errors, and both count as false.
        return pcre2_match(regex, reinterpret_cast<PCRE2_SPTR>(node.data()), node.size(), 0, 0, match_data,
                           nullptr) >= 0;
    }
    return false;
  }
};

namespace {

struct Parsed {
  std::vector<Query::Predicate> predicates;
  std::vector<Query::Property> properties;
};

// Reads the predicate steps of one pattern; unknown predicates are ignored (they hold).
Parsed read_pattern(const TSQuery* q, std::uint32_t pattern) {
  Parsed out;
  std::uint32_t n = 0;
  const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(q, pattern, &n);
  std::uint32_t i = 0;
  auto str = [&](std::uint32_t id) {
    std::uint32_t len = 0;
    const char* s = ts_query_string_value_for_id(q, id, &len);
    return std::string(s, len);
  };
  while (i < n) {
    // The steps form one flat array in which a Done step closes each predicate. For (#eq? @a "x")
    // the steps are name, capture, string and Done at index 3, so the next predicate starts at 4.
    std::uint32_t j = i;
    while (j < n && steps[j].type != TSQueryPredicateStepTypeDone) ++j;
    std::span<const TSQueryPredicateStep> args(steps + i, j - i);
    // Advancing here, before the first "continue", ensures that a skipped predicate cannot stall
    // the loop.
    i = j + 1;
    if (args.empty() || args[0].type != TSQueryPredicateStepTypeString) continue;
    std::string name = str(args[0].value_id);
    args = args.subspan(1);
    if (name == "set!") {
      if (args.empty() || args[0].type != TSQueryPredicateStepTypeString) continue;
      Query::Property p{str(args[0].value_id), std::nullopt};
      // The value is optional; a directive with a key alone keeps an empty one.
      if (args.size() > 1 && args[1].type == TSQueryPredicateStepTypeString) p.value = str(args[1].value_id);
      out.properties.push_back(std::move(p));
      continue;
    }
    Query::Predicate pred;
    std::string_view base = name;
    if (base.starts_with("not-")) {
      pred.negate = true;
      base.remove_prefix(4);
    }
    // "any-of?" is an operator of its own and keeps its prefix. So "any-eq?" becomes "eq?" with
    // any set, while "not-any-of?" becomes "any-of?" with negate set.
    if (base.starts_with("any-") && base != "any-of?") {
      pred.any = true;
      base.remove_prefix(4);
    }
    if (args.size() < 2 || args[0].type != TSQueryPredicateStepTypeCapture) continue;
    pred.capture = args[0].value_id;
    if (base == "eq?") {
      pred.op = Query::Predicate::Op::Eq;
      if (args[1].type == TSQueryPredicateStepTypeCapture) pred.other_capture = args[1].value_id;
      else pred.literal = str(args[1].value_id);
    } else if (base == "match?") {
      if (args[1].type != TSQueryPredicateStepTypeString) continue;
      pred.op = Query::Predicate::Op::Match;
      std::string pattern_text = str(args[1].value_id);
      int err = 0;
      PCRE2_SIZE off = 0;
      // UCP makes classes such as \w follow Unicode. MATCH_INVALID_UTF lets a text with ill-formed
      // bytes be searched instead of failing with an error.
      pred.regex = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_text.data()), pattern_text.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
      if (!pred.regex) continue;  // an unusable pattern filters nothing
      pcre2_jit_compile(pred.regex, PCRE2_JIT_COMPLETE);  // without JIT support, matching is interpreted
      pred.match_data = pcre2_match_data_create_from_pattern(pred.regex, nullptr);
    } else if (base == "any-of?") {
      pred.op = Query::Predicate::Op::AnyOf;
      for (auto s : args.subspan(1))
        if (s.type == TSQueryPredicateStepTypeString) pred.choices.push_back(str(s.value_id));
    } else {
      continue;
    }
    out.predicates.push_back(std::move(pred));
  }
  return out;
}

}  // namespace

// On failure returns no value and, if "error" is not null, describes the problem there.
std::optional<Query> Query::compile(const TSLanguage* language, std::string_view source, std::string* error) {
  std::uint32_t offset = 0;
  TSQueryError err = TSQueryErrorNone;
  TSQuery* q = ts_query_new(language, source.data(), static_cast<std::uint32_t>(source.size()), &offset, &err);
  if (!q) {
    if (error) {
      const char* kind = "query error";
      switch (err) {
        case TSQueryErrorSyntax: kind = "Invalid syntax"; break;
        case TSQueryErrorNodeType: kind = "Invalid node type"; break;
        case TSQueryErrorField: kind = "Invalid field name"; break;
        case TSQueryErrorCapture: kind = "Invalid capture name"; break;
        case TSQueryErrorStructure: kind = "Impossible pattern"; break;
        case TSQueryErrorLanguage: kind = "Incompatible language"; break;
        default: break;
      }
      // The row is the number of line breaks before the offset, hence zero-based: an error on the
      // third line reports row 2.
      std::size_t row = static_cast<std::size_t>(std::count(source.begin(), source.begin() + std::min<std::size_t>(offset, source.size()), '\n'));
      *error = std::string(kind) + " at row " + std::to_string(row) + ", offset " + std::to_string(offset);
    }
    return std::nullopt;
  }
  Query out;
  // Taking ownership at once means the destructor releases the query if a later step throws.
  out.query_ = q;
  std::uint32_t captures = ts_query_capture_count(q);
  for (std::uint32_t i = 0; i < captures; ++i) {
    std::uint32_t len = 0;
    const char* s = ts_query_capture_name_for_id(q, i, &len);
    // Names are stored in id order, so a capture's index is also its position in capture_names_.
    out.capture_names_.emplace_back(s, len);
  }
  std::uint32_t patterns = ts_query_pattern_count(q);
  for (std::uint32_t p = 0; p < patterns; ++p) {
    Parsed parsed = read_pattern(q, p);
    // A pattern without predicates or properties still adds an empty list, which keeps both
    // vectors aligned with the pattern index.
    out.predicates_.push_back(std::move(parsed.predicates));
    out.properties_.push_back(std::move(parsed.properties));
  }
  return out;
}

Query::Query(Query&& o) noexcept
    : query_(std::exchange(o.query_, nullptr)), capture_names_(std::move(o.capture_names_)),
      predicates_(std::move(o.predicates_)), properties_(std::move(o.properties_)) {}

Query& Query::operator=(Query&& o) noexcept {
  // Without this check, assigning an object to itself would delete the query it is about to keep.
  if (this != &o) {
    if (query_) ts_query_delete(query_);
    query_ = std::exchange(o.query_, nullptr);
    capture_names_ = std::move(o.capture_names_);
    predicates_ = std::move(o.predicates_);
    properties_ = std::move(o.properties_);
  }
  return *this;
}

Query::~Query() {
  if (query_) ts_query_delete(query_);
}

const std::vector<Query::Property>& Query::properties(std::uint32_t pattern) const {
  // Gives the returned reference something lasting to refer to when the index is out of range.
  static const std::vector<Property> none;
  return pattern < properties_.size() ? properties_[pattern] : none;
}

bool Query::has_capture(std::string_view name) const {
  return std::find(capture_names_.begin(), capture_names_.end(), name) != capture_names_.end();
}

// A match stands when each predicate of its pattern holds; the first that fails rejects it.
bool Query::predicates_hold(const TSQueryMatch& match, std::string_view text) const {
  if (match.pattern_index >= predicates_.size()) return true;
  for (const Predicate& p : predicates_[match.pattern_index]) {
    std::optional<std::string_view> other;
    if (p.other_capture) {
      for (std::uint16_t i = 0; i < match.capture_count; ++i)
        if (match.captures[i].index == *p.other_capture) {
          // If the other capture holds several nodes, the first one in the match is compared.
          other = node_text(match.captures[i].node, text);
          break;
        }
      if (!other) continue;  // the compared capture did not take part in this match
    } else {
      other = p.literal;
    }
    // Every node of the capture must pass (a not- form: none may match); an any- form needs one.
    bool seen = false;
    bool all = true;
    bool some = false;
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      if (match.captures[i].index != p.capture) continue;
      seen = true;
      // The "!=" flips the result for negated forms, node by node. For nodes "a" and "b", #eq?
      // against "a" gives true and false: the plain form rejects the match, and #any-eq? accepts
      // it.
      bool ok = p.test(node_text(match.captures[i].node, text), *other) != p.negate;
      all = all && ok;
      some = some || ok;
    }
    // A capture that is absent from this match, such as an optional one, puts no condition on it.
    if (!seen) continue;
    if (p.any ? !some : !all) return false;
  }
  return true;
}

}  // namespace synhl::ts
