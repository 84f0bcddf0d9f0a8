#pragma once
// Parsing diagram sources: the line reader and source rules shared by the four kinds, the
// kind parsers, and the byte scanner.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "content_parser/cursor.hpp"
#include "libdiag/diagram.hpp"

namespace libdiag::parse {

using content_parser::Cursor;
using content_parser::ParseError;

// "expected {}, found {} at byte {}"
std::string error_text(const ParseError& e);

// The source and a byte position in it.
struct LineReader {
    std::string_view src;
    std::uint64_t pos = 0;
    bool at_end() const { return pos >= src.size(); }
};

struct Line {
    std::string_view text;   // without its terminator; a piece of the source
    std::uint64_t start = 0; // offset of its first byte
    std::uint64_t next = 0;  // position after the line
};

std::expected<Line, ParseError> read_line(const LineReader& r);
std::string_view strip_comment(std::string_view line);
std::expected<void, ParseError> skip_blank_lines(LineReader& r);
std::string label_text(std::string_view text);
// Reads an identifier and ".ident" parts; none when no identifier begins here.
std::optional<std::string> dotted_name(Cursor& c);
ParseError line_error(std::uint64_t pos, std::string_view expected, std::string_view found);

struct Kind {
    std::size_t index = 0;  // Graph 0, Seq 1, Tree 2, Erd 3
    Direction direction = Direction::Down;
};
std::expected<Kind, ParseError> read_kind(LineReader& r);

std::expected<std::vector<GraphStatement>, ParseError> parse_graph_statements(LineReader& r, bool nested,
                                                                             std::size_t depth = 0);
std::expected<Seq, ParseError> parse_seq(LineReader& r);
std::expected<std::vector<SeqStatement>, ParseError> parse_seq_statements(
    LineReader& r, bool nested, bool top, std::optional<std::vector<std::string>>& actors, std::size_t depth = 0);
std::expected<Tree, ParseError> parse_tree(LineReader& r);
std::expected<Erd, ParseError> parse_erd(LineReader& r);

// The whole source; the error is error_text of the first failure.
std::expected<Diagram, std::string> parse(std::string_view source);
std::expected<Diagram, ParseError> parse_detailed(std::string_view source);

// A one-line-per-item description of a diagram (for diagtool and tests).
std::string describe(const Diagram& d);

// A read position over raw bytes.
class ByteScanner {
public:
    explicit ByteScanner(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t pos() const { return pos_; }
    void set_pos(std::uint64_t p) { pos_ = p; }

    std::expected<std::uint8_t, ParseError> peek_byte() const;
    std::expected<bool, ParseError> at_whitespace() const;
    void skip_whitespace();
    std::expected<void, ParseError> expect_whitespace();
    std::expected<void, ParseError> expect_blank();
    std::expected<void, ParseError> expect_newline();
    std::string rest_of_line();
    bool starts_with(std::string_view literal) const;
    std::expected<std::string, ParseError> expect_literal(std::string_view literal);
    std::expected<std::string, ParseError> text_between(std::uint64_t start, std::uint64_t end) const;
    struct Token {
        std::string text;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
    };
    std::expected<Token, ParseError> identifier();
    struct Integer {
        std::int64_t value = 0;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
    };
    std::expected<Integer, ParseError> integer();

private:
    std::string quoted_or_end() const;
    std::string_view bytes_;
    std::uint64_t pos_ = 0;
};

}  // namespace libdiag::parse
