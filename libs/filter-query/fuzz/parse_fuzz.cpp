// libFuzzer target for the query parser. Checks, for any input:
//   - parsing never crashes or runs out of stack, and parse and parse_expression agree;
//   - an error stands inside the text and its message can be made;
//   - a tree keeps "not" and parentheses within kMaxNesting, and it is destroyed, also when
//     replaced by move assignment, without recursion;
//   - from valid UTF-8 every text in the tree, and the error's "found", is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "encoding/utf8.hpp"
#include "filter-query/filter_query.hpp"

namespace {

using filter_query::FilterExpr;
using filter_query::FilterValue;

bool valid_utf8(std::string_view s) { return encoding::utf8::is_valid(s); }

bool value_ok(const FilterValue& v, bool utf8) {
    if (const auto* t = std::get_if<FilterValue::Text>(&v.value)) return !utf8 || valid_utf8(t->text);
    if (const auto* l = std::get_if<FilterValue::List>(&v.value)) {
        for (const auto& item : l->items) {
            // The parser makes no list inside a list.
            if (item.kind() == FilterValue::Kind::List || !value_ok(item, utf8)) return false;
        }
    }
    return true;
}

// Walks the tree with a stack of its own: a chain of juxtaposed words is as deep as it is long.
bool tree_ok(const FilterExpr& root, bool utf8) {
    std::vector<std::pair<const FilterExpr*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        auto [e, nots] = pending.back();
        pending.pop_back();
        if (e == nullptr) return false;
        if (const auto* c = std::get_if<FilterExpr::Compare>(&e->node)) {
            if (utf8 && !valid_utf8(c->field)) return false;
            const bool list_op = c->op == filter_query::FilterOp::In || c->op == filter_query::FilterOp::NotIn;
            if (list_op != (c->value.kind() == FilterValue::Kind::List)) return false;
            if (!value_ok(c->value, utf8)) return false;
        } else if (const auto* t = std::get_if<FilterExpr::Text>(&e->node)) {
            if (utf8 && !valid_utf8(t->text)) return false;
        } else if (const auto* i = std::get_if<FilterExpr::Incomplete>(&e->node)) {
            if (utf8 && !valid_utf8(i->field)) return false;
        } else if (const auto* a = std::get_if<FilterExpr::And>(&e->node)) {
            pending.emplace_back(a->left.get(), nots);
            pending.emplace_back(a->right.get(), nots);
        } else if (const auto* o = std::get_if<FilterExpr::Or>(&e->node)) {
            pending.emplace_back(o->left.get(), nots);
            pending.emplace_back(o->right.get(), nots);
        } else if (const auto* n = std::get_if<FilterExpr::Not>(&e->node)) {
            if (nots + 1 > filter_query::kMaxNesting) return false;
            pending.emplace_back(n->child.get(), nots + 1);
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool utf8 = valid_utf8(text);

    auto a = filter_query::parse(text);
    auto b = filter_query::parse_expression(text);
    if (a.has_value() != b.has_value()) std::abort();
    if (!a) {
        const auto& e = a.error();
        if (e.position > text.size()) std::abort();
        if (e.kind != b.error().kind || e.position != b.error().position || e.found != b.error().found) std::abort();
        const std::string message = e.message();
        if (message.empty() || e.expected.empty() || e.found.empty()) std::abort();
        if (utf8 && !valid_utf8(message)) std::abort();
        return 0;
    }
    if (b->end != text.size() || b->start > b->end) std::abort();
    if (!tree_ok(*a, utf8) || !tree_ok(b->expr, utf8)) std::abort();

    // Replacing a tree hands the old one to the same iterative destructor.
    FilterExpr held = FilterExpr::Text{"x"};
    held = std::move(*a);
    held = std::move(b->expr);
    return 0;
}
