#include "filter-query/filter_query.hpp"

#include <fmt/format.h>

namespace filter_query {

std::string_view op_text(FilterOp op) {
    switch (op) {
        case FilterOp::Contains: return ":";
        case FilterOp::Eq: return "=";
        case FilterOp::Ne: return "!=";
        case FilterOp::Gt: return ">";
        case FilterOp::Lt: return "<";
        case FilterOp::Ge: return ">=";
        case FilterOp::Le: return "<=";
        case FilterOp::Like: return "like";
        case FilterOp::NotLike: return "not like";
        case FilterOp::In: return "in";
        case FilterOp::NotIn: return "not in";
    }
    return "?";
}

std::string FilterParseError::message() const {
    return fmt::format("parse error at pos {}: expected {}, found {}", position, expected, found);
}

namespace {

// Moves a node's children out so that they can be destroyed one by one.
void take_children(FilterExpr& e, std::vector<std::unique_ptr<FilterExpr>>& out) {
    auto take = [&out](std::unique_ptr<FilterExpr>& p) {
        if (p) out.push_back(std::move(p));
    };
    if (auto* a = std::get_if<FilterExpr::And>(&e.node)) {
        take(a->left);
        take(a->right);
    } else if (auto* o = std::get_if<FilterExpr::Or>(&e.node)) {
        take(o->left);
        take(o->right);
    } else if (auto* n = std::get_if<FilterExpr::Not>(&e.node)) {
        take(n->child);
    }
}

}  // namespace

FilterExpr::FilterExpr(FilterExpr&&) noexcept = default;

FilterExpr& FilterExpr::operator=(FilterExpr&& other) noexcept {
    if (this != &other) {
        // Let the old subtree go through the iterative destructor.
        FilterExpr old(std::move(node));
        node = std::move(other.node);
    }
    return *this;
}

FilterExpr::~FilterExpr() {
    // A left-deep chain of a million juxtaposed words must not recurse a million deep.
    std::vector<std::unique_ptr<FilterExpr>> pending;
    take_children(*this, pending);
    while (!pending.empty()) {
        std::unique_ptr<FilterExpr> next = std::move(pending.back());
        pending.pop_back();
        take_children(*next, pending);
    }
}

}  // namespace filter_query
