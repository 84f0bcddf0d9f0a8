#pragma once
// How a binary operator is shown, shared by the plain-text and the MathML writers.

#include <algorithm>
#include <string_view>

#include "md_parser/math.hpp"

namespace md_parser::math {

inline bool all_ascii_letters(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// The ASCII spellings are drawn as their characters, a name of letters through the symbol
// table, anything else as written. Plain text also draws "*" and ":=", which MathML keeps as
// typed.
inline std::string_view operator_display(std::string_view op, bool plain_text) {
    if (plain_text) {
        if (op == "*") return "\u00B7";
        if (op == ":=") return "\u2254";
    }
    if (op == "==") return "\u2261";
    if (op == "!=") return "\u2260";
    if (op == "->") return "\u2192";
    if (op == "<=") return "\u2264";
    if (op == ">=") return "\u2265";
    if (op == "&&" || op == "and") return "\u2227";
    if (op == "||" || op == "or") return "\u2228";
    if (all_ascii_letters(op)) return symbol_for(op);
    return op;
}

}  // namespace md_parser::math
