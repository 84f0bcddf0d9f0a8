/*
 * Builds the texts of read errors and the error values that carry them. The functions in msg are
 * pure string builders: the found_ ones phrase the value that was met, and invalid_type and
 * invalid_value set such a phrase beside what was expected. A finished text goes into
 * ReadError::data with a position, while a syntax error takes its text from a fixed table by code.
 * The position stays apart from the text until message() joins the two.
 */
#include "json/error.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace json {

namespace {
// Indexed by the numeric value of Syntax, so the order here must match the enumerators. A text too
// many fails to compile, but one too few leaves an empty entry at the end.
constexpr std::array<std::string_view, kSyntaxCount> kSyntaxTexts{
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};
}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view syntax_text(Syntax code) { return kSyntaxTexts[static_cast<std::size_t>(code)]; }

ReadError ReadError::syntax(Syntax code, Position at) {
    return ReadError(Kind::Syntax, code, std::string(syntax_text(code)), at);
}
ReadError ReadError::data(std::string text, Position at) {
    return ReadError(Kind::Data, std::nullopt, std::move(text), at);
}
// The position 0, 0 is only a filler: message() leaves it out for this kind.
ReadError ReadError::io(std::string text) { return ReadError(Kind::Io, std::nullopt, std::move(text), Position{0, 0}); }

std::string ReadError::message() const {
    if (kind_ == Kind::Io) return text_;
    return fmt::format("{} at line {} column {}", text_, at_.line, at_.column);
}

namespace msg {

std::string found_null() { return "null"; }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_integer(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
// Non-finite values are named first because format_double would give "null" for them. Its float
// look keeps 1.0 ("floating point `1.0`") apart from the integer `1`.
std::string found_float(double v) {
    if (std::isnan(v)) return "floating point `NaN`";
    if (std::isinf(v)) return v < 0 ? "floating point `-inf`" : "floating point `inf`";
    return fmt::format("floating point `{}`", format_double(v));
}

std::string found_string(std::string_view v) {
    std::string out = "string \"";
    out.reserve(v.size() + 10);
    // Unsigned, so that bytes from 0x80 up don't compare as negative and fall under the < 0x20
    // test; UTF-8 text is thus copied unchanged.
    for (unsigned char c : v) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string found_sequence() { return "sequence"; }
std::string found_map() { return "map"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::uint64_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = fmt::format("unknown variant `{}`, expected ", name);
    if (names.empty()) {
        // Replaces the text begun above, since there is nothing to list after "expected".
        out = fmt::format("unknown variant `{}`, there are no variants", name);
    } else if (names.size() == 1) {
        out += fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        out += fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        // Three or more names, such as a, b and c, give "expected one of `a`, `b`, `c`".
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += fmt::format("`{}`", names[i]);
        }
    }
    return out;
}

std::string struct_with_elements(std::string_view expecting, std::size_t count) {
    return fmt::format("{} with {} {}", expecting, count, count == 1 ? "element" : "elements");
}

}  // namespace msg
}  // namespace json
