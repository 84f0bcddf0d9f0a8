#pragma once
// The block structure of a Markdown document, as its writers consume it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "md_parser/inline.hpp"

namespace md_parser {

// One byte per table column: 2 centres, 3 right-aligns, anything else left-aligns.
using TableAlign = std::uint8_t;
inline constexpr TableAlign kAlignCenter = 2;
inline constexpr TableAlign kAlignRight = 3;

struct Block;

struct ListItem {
    std::vector<Block> blocks;
    std::optional<bool> checked;  // absent: ordinary item; false/true: task item
};

using TableCell = std::vector<Inline>;

struct Heading { std::uint8_t level = 1; std::vector<Inline> content; };
struct Paragraph { std::vector<Inline> content; };
struct BlockQuote { std::vector<Block> blocks; };
struct CodeBlock { std::string code; std::optional<std::string> lang; };
struct BulletList { std::vector<ListItem> items; };
struct OrderedList { std::vector<ListItem> items; };
struct ThematicBreak {};
struct Table {
    std::vector<TableCell> header;
    std::vector<TableAlign> alignments;
    std::vector<std::vector<TableCell>> rows;
};
struct HtmlBlock { std::string text; };
struct MathBlock { std::string text; };

// The variant order is fixed.
using BlockNode = std::variant<Heading, Paragraph, BlockQuote, CodeBlock, BulletList, OrderedList, ThematicBreak,
                               Table, HtmlBlock, MathBlock>;

struct Block {
    BlockNode node;
};

}  // namespace md_parser
