#pragma once
// Markdown inline content: a single left-to-right scanner turns the text of one paragraph,
// heading or table cell into inline nodes. It cannot fail: a construct that does not
// complete stays text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace md_parser {

struct Inline;

struct Text { std::string text; };
struct SoftBreak {};
struct HardBreak {};
struct Code { std::string text; };
struct Emphasis { std::vector<Inline> children; };
struct Strong { std::vector<Inline> children; };
struct StrongEmphasis { std::vector<Inline> children; };
struct Strikethrough { std::vector<Inline> children; };
// Link text or image description, destination as written, optional title.
struct LinkData {
    std::vector<Inline> children;
    std::string url;
    std::optional<std::string> title;
};
struct Link { LinkData data; };
struct Image { LinkData data; };
// Raw tag text including its angle brackets.
struct Html { std::string text; };
struct InlineMath { std::string text; };
struct DisplayMath { std::string text; };

// The variant order is fixed: writers dispatch on the index.
using InlineNode = std::variant<Text, SoftBreak, HardBreak, Code, Emphasis, Strong, StrongEmphasis, Strikethrough,
                                Link, Image, Html, InlineMath, DisplayMath>;

enum class InlineKind : std::uint8_t {
    Text = 0, SoftBreak, HardBreak, Code, Emphasis, Strong, StrongEmphasis, Strikethrough, Link, Image, Html,
    InlineMath, DisplayMath,
};

struct Inline {
    InlineNode node;
    InlineKind kind() const { return static_cast<InlineKind>(node.index()); }
};

// A top-level node with its source range: byte offsets into the scanned text, end exclusive.
struct SpannedInline {
    Inline node;
    std::size_t start = 0;
    std::size_t end = 0;
};

// One-line debugging form of nodes, e.g. `Text("a") Emphasis[Text("b")]`.
std::string describe(const std::vector<Inline>& nodes);
std::string describe(const Inline& node);

}  // namespace md_parser

// "inline" is a keyword, so the scanner's namespace is spelled inline_.
namespace md_parser::inline_ {

// The scanner's state. Positions are byte offsets into the UTF-8 text: every character the
// scanner acts on is ASCII, and multi-byte characters are only ever passed over whole.
struct ScanMemo;
class InlineParser {
public:
    explicit InlineParser(std::string_view text, int depth = 0);
    ~InlineParser();
    InlineParser(const InlineParser&) = delete;
    InlineParser& operator=(const InlineParser&) = delete;

    std::string_view text;
    std::size_t text_len = 0;
    std::size_t pos = 0;
    int depth = 0;  // nesting level of this text inside emphasis, links and the like
    // Results of closing searches, so that one known to fail is never run twice.
    ScanMemo* memo = nullptr;
};

// Nested content deeper than this stays text.
inline constexpr int kMaxDepth = 64;

std::vector<Inline> parse(std::string_view text);
std::vector<SpannedInline> parse_spanned(std::string_view text);
std::vector<SpannedInline> parse_inline(InlineParser& parser);
// With pos on "[": the link's data, pos moved past ")"; otherwise nothing and pos unchanged.
std::optional<LinkData> parse_link(InlineParser& parser);
std::optional<std::string> parse_link_title(std::string_view rest);

}  // namespace md_parser::inline_
