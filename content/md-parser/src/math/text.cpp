/*
 * Turns a parsed math expression into a single line of Unicode text. text picks the output by node
 * kind and recurses into children; calls go to call_text, and sub- and superscripts end in
 * script_suffix, which call back into text. Each helper returns a finished string and the only
 * shared state is the constant script table. to_text starts from a tree, while expression_to_text
 * parses first and hands a parse error back to its caller.
 */
#include <algorithm>
#include <unordered_map>

#include "md_parser/math.hpp"
#include "math/operators.hpp"
#include "text_util.hpp"

namespace md_parser::math {

namespace {

std::string text(const MathExpr& e);

// Strips one Group layer for callers that write their own parentheses: a Group around x gives
// "_(x)" rather than "_((x))". A nested Group keeps its inner pair. The result refers into e's
// tree, so it lives no longer than e.
const MathExpr& unwrap(const MathExpr& e) {
    if (const auto* g = std::get_if<Group>(&e.node)) return *g->inner;
    return e;
}

std::string args_text(const std::vector<MathExpr>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out.append(", ");
        out.append(text(args[i]));
    }
    return out;
}

// Script forms of the characters that have both a superscript and a subscript form, or
// only one of them (empty when missing).
struct ScriptForms {
    std::string_view sup, sub;
};
const std::unordered_map<char, ScriptForms>& script_table() {
    // Built on the first call and reused afterwards. Characters without an entry, such as q,
    // capitals and the space, force the bracketed form in script_suffix.
    static const std::unordered_map<char, ScriptForms> t = {
        {'(', {"\u207D", "\u208D"}}, {')', {"\u207E", "\u208E"}}, {'+', {"\u207A", "\u208A"}},
        {'-', {"\u207B", "\u208B"}}, {'0', {"\u2070", "\u2080"}}, {'1', {"\u00B9", "\u2081"}},
        {'2', {"\u00B2", "\u2082"}}, {'3', {"\u00B3", "\u2083"}}, {'4', {"\u2074", "\u2084"}},
        {'5', {"\u2075", "\u2085"}}, {'6', {"\u2076", "\u2086"}}, {'7', {"\u2077", "\u2087"}},
        {'8', {"\u2078", "\u2088"}}, {'9', {"\u2079", "\u2089"}}, {'=', {"\u207C", "\u208C"}},
        {'a', {"\u1D43", "\u2090"}}, {'b', {"\u1D47", ""}},       {'c', {"\u1D9C", ""}},
        {'d', {"\u1D48", ""}},       {'e', {"\u1D49", "\u2091"}}, {'f', {"\u1DA0", ""}},
        {'g', {"\u1D4D", ""}},       {'h', {"\u02B0", "\u2095"}}, {'i', {"\u2071", "\u1D62"}},
        {'j', {"\u02B2", "\u2C7C"}}, {'k', {"\u1D4F", "\u2096"}}, {'l', {"\u02E1", "\u2097"}},
        {'m', {"\u1D50", "\u2098"}}, {'n', {"\u207F", "\u2099"}}, {'o', {"\u1D52", "\u2092"}},
        {'p', {"\u1D56", "\u209A"}}, {'r', {"\u02B3", "\u1D63"}}, {'s', {"\u02E2", "\u209B"}},
        {'t', {"\u1D57", "\u209C"}}, {'u', {"\u1D58", "\u1D64"}}, {'v', {"\u1D5B", "\u1D65"}},
        {'w', {"\u02B7", ""}},       {'x', {"\u02E3", "\u2093"}}, {'y', {"\u02B8", ""}},
        {'z', {"\u1DBB", ""}},
    };
    return t;
}

// What follows the base of a script: mapped characters, or "^(s)" / "_(s)".
std::string script_suffix(const MathExpr& script, bool subscript) {
    // The mapping is all or nothing, so a script is not half raised and half plain. "10" as a
    // superscript becomes "¹⁰", but the sum n + 1 prints with spaces, which have no entry, and
    // gives "^(n + 1)". A subscript "b" has only a superscript form and gives "_(b)".
    const std::string s = text(script);
    std::string mapped;
    const auto& table = script_table();
    bool ok = true;
    // Walks bytes, not code points: the bytes of a non-ASCII symbol are not in the table, so such
    // a script takes the bracketed form. An empty script leaves ok set and adds nothing.
    for (char c : s) {
        const auto it = table.find(c);
        const std::string_view form = it == table.end() ? std::string_view() : subscript ? it->second.sub : it->second.sup;
        if (form.empty()) {
            ok = false;
            break;
        }
        mapped.append(form);
    }
    if (ok) return mapped;
    return std::string(subscript ? "_(" : "^(") + s + ")";
}

std::string script_text(const MathExpr& base, const MathExpr& script, bool subscript) {
    return text(base) + script_suffix(script, subscript);
}

// Tells whether x would read wrongly beside a "/" without parentheses. A Group gives false because
// it already prints its own pair, and an Equation with a single side prints no "=".
bool needs_fraction_parens(const MathExpr& x) {
    if (const auto* b = std::get_if<Binary>(&x.node)) return precedence(b->op) <= 5;
    if (const auto* eq = std::get_if<Equation>(&x.node)) return eq->sides.size() >= 2;
    return false;
}

std::string fraction_part(const MathExpr& x) {
    return needs_fraction_parens(x) ? "(" + text(x) + ")" : text(x);
}

// Writes limits in parentheses even when script characters exist, so they look alike for any
// content: body i, lower limit i = 1 and upper limit n after ∑ give "∑_(i = 1)^(n) i". A null
// upper leaves out the "^" part.
std::string big_operator(std::string_view s, const MathExpr& lower, const MathExpr* upper, const MathExpr& body) {
    std::string out(s);
    out.append("_(").append(text(unwrap(lower))).append(")");
    if (upper) out.append("^(").append(text(unwrap(*upper))).append(")");
    out.append(" ").append(text(body));
    return out;
}

std::string call_text(const Call& c) {
    const auto& a = c.args;
    const std::size_t n = a.size();
    const std::string_view name = c.name;
    const auto plain = [&](std::string_view shown) {
        std::string out(shown);
        if (n > 0) out.append("(").append(args_text(a)).append(")");
        return out;
    };
    // Primes are handled before any name is compared, so a name that splits here does not reach
    // the special forms below. The marks go between the symbol and its argument list.
    if (const auto primes = split_primes(name)) {
        std::string out(symbol_for(primes->first));
        for (std::size_t i = 0; i < primes->second; ++i) out.append("\u2032");
        if (n > 0) out.append("(").append(args_text(a)).append(")");
        return out;
    }
    std::string_view big;
    if (name == "sum") big = "\u2211";
    else if (name == "prod") big = "\u220F";
    else if (name == "coprod") big = "\u2210";
    // Arguments arrive as body, lower, upper. With fewer than three, the call falls through to the
    // plain form at the end.
    if (!big.empty() && n >= 3) return big_operator(big, a[1], &a[2], a[0]);
    std::string_view integral;
    if (name == "int") integral = "\u222B";
    else if (name == "oint") integral = "\u222E";
    else if (name == "iint") integral = "\u222C";
    else if (name == "iiint") integral = "\u222D";
    if (!integral.empty()) {
        if (n == 0) return std::string(integral);
        if (n == 1) return std::string(integral) + " " + text(a[0]);
        if (n == 2) return big_operator(integral, a[1], nullptr, a[0]);
        return big_operator(integral, a[1], &a[2], a[0]);
    }
    if (name == "sqrt" && n == 1) {
        // A lone number or identifier needs no parentheses to show how far the root reaches: "√2",
        // but "√(x + 1)".
        const bool simple = std::holds_alternative<Number>(a[0].node) || std::holds_alternative<Ident>(a[0].node);
        return simple ? "\u221A" + text(a[0]) : "\u221A(" + text(a[0]) + ")";
    }
    if (name == "sub" && n >= 2) return script_text(a[0], a[1], true);
    if (name == "sup" && n >= 2) return script_text(a[0], a[1], false);
    // The subscript may use small characters, while the upper script is written in parentheses: x,
    // 1, 2 gives "x₁^(2)".
    if (name == "subsup" && n >= 3) return script_text(a[0], a[1], true) + "^(" + text(unwrap(a[2])) + ")";
    // Here the limit comes first and the body second, the reverse of the sums and integrals above.
    if (name == "lim" && n >= 2) return big_operator("lim", a[0], nullptr, a[1]);
    // The base comes first: arguments 2 and x give "log₂(x)". With one argument the plain form is
    // used.
    if (name == "log" && n >= 2) return "log" + script_suffix(a[0], true) + "(" + text(a[1]) + ")";
    if (name == "abs" && n >= 1) return "|" + args_text(a) + "|";
    if (name == "norm" && n >= 1) return "\u2016" + args_text(a) + "\u2016";
    if (name == "floor" && n >= 1) return "\u230A" + args_text(a) + "\u230B";
    if (name == "ceil" && n >= 1) return "\u2308" + args_text(a) + "\u2309";
    if (name == "fact" && n >= 1) return text(a[0]) + "!";
    if (name == "binom" && n >= 2) return "C(" + text(a[0]) + ", " + text(a[1]) + ")";
    // Also reached by the names above when their argument count fits none of their forms.
    return plain(symbol_for(name));
}

std::string text(const MathExpr& e) {
    if (std::holds_alternative<Binary>(e.node)) {
        // T(b) = before + T(lhs) + after: walk the left spine without recursion.
        std::vector<const Binary*> spine;
        const MathExpr* cur = &e;
        while (const auto* b = std::get_if<Binary>(&cur->node)) {
            spine.push_back(b);
            cur = b->lhs.get();
        }
        std::string out;
        // Output runs left to right, so opening parentheses for all fractions on the spine must
        // precede the leftmost operand. For a + b over c the spine is "/", "+": "(" is written,
        // then "a", " + b", and last ")/c".
        for (const Binary* b : spine)
            if (b->op == "/" && needs_fraction_parens(*b->lhs)) out.push_back('(');
        out.append(text(*cur));
        // Innermost operator first, which is reading order.
        for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
            const Binary* b = *it;
            if (b->op == "/") {
                // Must use the same test as the opening loop, or the parentheses no longer pair
                // up.
                if (needs_fraction_parens(*b->lhs)) out.push_back(')');
                out.append("/").append(fraction_part(*b->rhs));
            } else if (b->op == "^" || b->op == "**") {
                // The Group around an exponent only marked its extent in the source; without
                // unwrap its parentheses would be raised as well.
                out.append(script_suffix(unwrap(*b->rhs), false));
            } else if (b->op == "_") {
                out.append(script_suffix(unwrap(*b->rhs), true));
            } else {
                out.append(" ").append(operator_display(b->op, true)).append(" ").append(text(*b->rhs));
            }
        }
        return out;
    }
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Equation>) {
                std::string out;
                for (std::size_t i = 0; i < v.sides.size(); ++i) {
                    if (i) out.append(" = ");
                    out.append(text(v.sides[i]));
                }
                return out;
            } else if constexpr (std::is_same_v<T, Unary>) {
                if (v.prefix) return (v.op == "not" ? std::string("\u00AC") : v.op) + text(*v.operand);
                if (v.op == "'") return text(*v.operand) + "\u2032";
                return text(*v.operand) + v.op;
            } else if constexpr (std::is_same_v<T, Group>) {
                return "(" + text(*v.inner) + ")";
            } else if constexpr (std::is_same_v<T, List>) {
                return v.braces ? "{" + args_text(v.items) + "}" : "[" + args_text(v.items) + "]";
            } else if constexpr (std::is_same_v<T, Call>) {
                return call_text(v);
            } else if constexpr (std::is_same_v<T, Number>) {
                return v.text;
            } else if constexpr (std::is_same_v<T, Ident>) {
                return std::string(symbol_for(v.name));
            } else {
                // Node kinds not listed above give an empty string.
                return {};
            }
        },
        e.node);
}

}  // namespace

std::string to_text(const MathExpr& expr) { return text(expr); }

std::expected<std::string, std::string> expression_to_text(std::string_view source) {
    auto tree = parse(source);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return text(*tree);
}

}  // namespace md_parser::math
