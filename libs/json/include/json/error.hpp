#pragma once
// Errors of the JSON readers: a syntax error of the text, a value of the wrong
// shape for what a reader wants, or a failure of the input itself. The first two
// carry the position at which the reader stood; the text shown to users is
// "{} at line {} column {}". An input failure carries the input's own text only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace json {

// Lines count from 1; the column counts the bytes of the current line that the
// reader has taken in, a byte it has only looked at included.
struct Position {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
    bool operator==(const Position&) const = default;
};

// The syntax errors of the reader, each with one fixed text (syntax_text).
enum class Syntax : std::uint8_t {
    EofWhileParsingList,                 // "EOF while parsing a list"
    EofWhileParsingObject,               // "EOF while parsing an object"
    EofWhileParsingString,               // "EOF while parsing a string"
    EofWhileParsingValue,                // "EOF while parsing a value"
    ExpectedColon,                       // "expected `:`"
    ExpectedListCommaOrEnd,              // "expected `,` or `]`"
    ExpectedObjectCommaOrEnd,            // "expected `,` or `}`"
    ExpectedSomeIdent,                   // "expected ident"
    ExpectedSomeValue,                   // "expected value"
    ExpectedDoubleQuote,                 // "expected `\"`"
    InvalidEscape,                       // "invalid escape"
    InvalidNumber,                       // "invalid number"
    NumberOutOfRange,                    // "number out of range"
    InvalidUnicodeCodePoint,             // "invalid unicode code point"
    ControlCharacterWhileParsingString,  // "control character (\u0000-\u001F) found while parsing a string"
    KeyMustBeAString,                    // "key must be a string"
    LoneLeadingSurrogateInHexEscape,     // "lone leading surrogate in hex escape"
    TrailingComma,                       // "trailing comma"
    TrailingCharacters,                  // "trailing characters"
    UnexpectedEndOfHexEscape,            // "unexpected end of hex escape"
    RecursionLimitExceeded,              // "recursion limit exceeded"
};
inline constexpr std::size_t kSyntaxCount = 21;

std::string_view syntax_text(Syntax code);

class ReadError {
public:
    enum class Kind : std::uint8_t {
        Syntax,  // malformed JSON
        Data,    // well-formed JSON that does not fit what was being read
        Io,      // the input failed; no position
    };

    static ReadError syntax(Syntax code, Position at);
    static ReadError data(std::string text, Position at);
    static ReadError io(std::string text);

    Kind kind() const { return kind_; }
    // The syntax error's code, for Kind::Syntax.
    std::optional<Syntax> syntax_code() const { return code_; }
    // The bare text, without the position.
    const std::string& text() const { return text_; }
    Position position() const { return at_; }
    std::uint64_t line() const { return at_.line; }
    std::uint64_t column() const { return at_.column; }
    // "{text} at line {line} column {column}", or the bare text of an input failure.
    std::string message() const;

    bool operator==(const ReadError&) const = default;

private:
    ReadError(Kind kind, std::optional<Syntax> code, std::string text, Position at)
        : kind_(kind), code_(code), text_(std::move(text)), at_(at) {}

    Kind kind_;
    std::optional<Syntax> code_;
    std::string text_;
    Position at_;
};

using JsonReadError = ReadError;

template <class T>
using Result = std::expected<T, ReadError>;

// Texts of the data errors, shared by every record reader so that they read alike.
namespace msg {
// What was found, in the words of the error texts.
std::string found_null();                    // "null"
std::string found_bool(bool v);              // "boolean `true`"
std::string found_integer(std::uint64_t v);  // "integer `5`"
std::string found_integer(std::int64_t v);   // "integer `-5`"
std::string found_float(double v);           // "floating point `1.5`"
std::string found_string(std::string_view v);  // string "a\"b" (escapes shown)
std::string found_sequence();                // "sequence"
std::string found_map();                     // "map"

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `{name}`, expected {names}": one name alone, two joined by
// " or ", more after "one of " joined by ", ", each between backquotes.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "struct X with N elements" ("with 1 element" for one).
std::string struct_with_elements(std::string_view expecting, std::size_t count);
}  // namespace msg

}  // namespace json
