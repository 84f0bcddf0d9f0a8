/*
 * Builds md_parser's block tree from a JSON array and prints it as HTML. load reads and parses the
 * file, then blocks checks each element and hands it to block, which chooses the node by the
 * "type" member and comes back to blocks, directly or through items, for nested content. Text that
 * may hold inline markup goes through the inline parser, while code, HTML and math are taken as
 * they are. The first error ends the walk and travels up as a message in std::expected, so a
 * caller gets a whole tree or none. run wraps this as a command with exit codes.
 */
#pragma once
// mdtool blocks FILE.json: the HTML of a Markdown block tree given as JSON. The block parser
// is not part of the library, so documents reach the block writer in this form:
//   document: an array of blocks; inline content is Markdown text parsed with the inline parser
//   {"type":"heading","level":2,"text":"…"}     {"type":"paragraph","text":"…"}
//   {"type":"blockquote","blocks":[…]}          {"type":"code","lang":"…"?,"code":"…"}
//   {"type":"bullet_list"|"ordered_list","items":[{"checked":true|false?,"blocks":[…]}]}
//   {"type":"thematic_break"}                   {"type":"html","text":"…"}   {"type":"math","text":"…"}
//   {"type":"table","header":["…"],"alignments":[0,2,3]?,"rows":[["…"]]}

#include <expected>
#include <fstream>
#include <iostream>
#include <sstream>

#include "json/json.hpp"
#include "md_parser/render.hpp"

namespace mdtool_blocks {


using md_parser::Block;
using Err = std::string;

// With `required` false, only a missing member is accepted, as an empty string. A member that is
// present but not a string is an error either way.
inline std::expected<std::string, Err> str(const json::Value& v, std::string_view key, bool required = true) {
    const auto* m = v.find(key);
    if (!m || !m->as_string()) {
        if (!required && !m) return std::string();
        return std::unexpected(Err("member \"") + std::string(key) + "\" must be a string");
    }
    return *m->as_string();
}

// Declared ahead because the calls form a cycle: blocks calls block, which calls blocks for a
// quote and items for a list, and items calls blocks again. The recursion goes as deep as the
// input is nested.
inline std::expected<std::vector<Block>, Err> blocks(const json::Value& v);

inline std::expected<std::vector<md_parser::ListItem>, Err> items(const json::Value& v) {
    const auto* arr = v.find("items");
    if (!arr || !arr->as_array()) return std::unexpected("member \"items\" must be an array");
    std::vector<md_parser::ListItem> out;
    for (const auto& it : *arr->as_array()) {
        md_parser::ListItem item;
        // Without "checked" the item's field stays unset and it is an ordinary item; false is
        // different and makes an unticked task item.
        if (const auto* c = it.find("checked")) {
            if (!c->as_bool()) return std::unexpected("member \"checked\" must be a boolean");
            item.checked = *c->as_bool();
        }
        const auto* bl = it.find("blocks");
        // Only absence is tested here. A "blocks" member of another type is rejected by the call
        // below, with that function's own message.
        if (!bl) return std::unexpected("member \"blocks\" must be an array");
        auto b = blocks(*bl);
        if (!b) return std::unexpected(b.error());
        item.blocks = std::move(*b);
        out.push_back(std::move(item));
    }
    return out;
}

// Serves the header and the body rows alike. The number of cells is not compared with the
// header's, so a row may be shorter or longer.
inline std::expected<std::vector<md_parser::TableCell>, Err> cells(const json::Value& v) {
    if (!v.as_array()) return std::unexpected("a table row must be an array of strings");
    std::vector<md_parser::TableCell> out;
    for (const auto& c : *v.as_array()) {
        if (!c.as_string()) return std::unexpected("a table cell must be a string");
        out.push_back(md_parser::inline_::parse(*c.as_string()));
    }
    return out;
}

inline std::expected<Block, Err> block(const json::Value& v) {
    auto type = str(v, "type");
    if (!type) return std::unexpected(type.error());
    // Refers into `type`, which lives until the function returns.
    const auto& t = *type;
    if (t == "heading") {
        // The bound is the range of the 8-bit level field, not Markdown's six heading levels, so 0
        // and 7 pass too. The cast below loses nothing because of it.
        const auto* level = v.find("level");
        if (!level || !level->as_unsigned() || *level->as_unsigned() > 255)
            return std::unexpected("member \"level\" must be an integer from 0 to 255");
        auto text = str(v, "text");
        if (!text) return std::unexpected(text.error());
        return Block{md_parser::Heading{static_cast<std::uint8_t>(*level->as_unsigned()), md_parser::inline_::parse(*text)}};
    }
    if (t == "paragraph") {
        auto text = str(v, "text");
        if (!text) return std::unexpected(text.error());
        return Block{md_parser::Paragraph{md_parser::inline_::parse(*text)}};
    }
    if (t == "blockquote") {
        const auto* bl = v.find("blocks");
        if (!bl) return std::unexpected("member \"blocks\" must be an array");
        auto b = blocks(*bl);
        if (!b) return std::unexpected(b.error());
        return Block{md_parser::BlockQuote{std::move(*b)}};
    }
    if (t == "code") {
        auto code = str(v, "code");
        if (!code) return std::unexpected(code.error());
        md_parser::CodeBlock cb{*code, std::nullopt};
        // "lang" may be left out, which keeps nullopt, but when present it must be a string. An
        // empty string is kept as a language that is set and empty.
        if (v.find("lang")) {
            auto lang = str(v, "lang");
            if (!lang) return std::unexpected(lang.error());
            cb.lang = *lang;
        }
        return Block{std::move(cb)};
    }
    // Both list kinds have the same JSON shape and differ only in the node that takes the items.
    if (t == "bullet_list" || t == "ordered_list") {
        auto it = items(v);
        if (!it) return std::unexpected(it.error());
        if (t == "bullet_list") return Block{md_parser::BulletList{std::move(*it)}};
        return Block{md_parser::OrderedList{std::move(*it)}};
    }
    if (t == "thematic_break") return Block{md_parser::ThematicBreak{}};
    if (t == "html" || t == "math") {
        auto text = str(v, "text");
        if (!text) return std::unexpected(text.error());
        if (t == "html") return Block{md_parser::HtmlBlock{*text}};
        return Block{md_parser::MathBlock{*text}};
    }
    if (t == "table") {
        // "header" is required, though it may be an empty array; "alignments" and "rows" may be
        // left out and then stay empty.
        md_parser::Table table;
        const auto* header = v.find("header");
        if (!header) return std::unexpected("member \"header\" must be an array");
        auto h = cells(*header);
        if (!h) return std::unexpected(h.error());
        table.header = std::move(*h);
        if (const auto* al = v.find("alignments")) {
            if (!al->as_array()) return std::unexpected("member \"alignments\" must be an array");
            // Alignments go by position, the first number belonging to the first column. Their
            // count is not tied to the header's.
            for (const auto& a : *al->as_array()) {
                if (!a.as_unsigned() || *a.as_unsigned() > 255)
                    return std::unexpected("an alignment must be an integer from 0 to 255");
                table.alignments.push_back(static_cast<md_parser::TableAlign>(*a.as_unsigned()));
            }
        }
        if (const auto* rows = v.find("rows")) {
            if (!rows->as_array()) return std::unexpected("member \"rows\" must be an array");
            for (const auto& r : *rows->as_array()) {
                auto row = cells(r);
                if (!row) return std::unexpected(row.error());
                table.rows.push_back(std::move(*row));
            }
        }
        return Block{std::move(table)};
    }
    // Reached only when no case above matched, as each of them returns.
    return std::unexpected("unknown block type \"" + t + "\"");
}

// An empty array is valid and gives an empty vector, which is how an empty document, quote or list
// item is written.
inline std::expected<std::vector<Block>, Err> blocks(const json::Value& v) {
    if (!v.as_array()) return std::unexpected("blocks must be an array");
    std::vector<Block> out;
    for (const auto& b : *v.as_array()) {
        // Checked here so that block can look up members without testing the value's kind first.
        if (!b.as_object()) return std::unexpected("a block must be an object");
        auto parsed = block(b);
        if (!parsed) return std::unexpected(parsed.error());
        out.push_back(std::move(*parsed));
    }
    return out;
}


// The block tree in a JSON file, or the message that says why there is none.
inline std::expected<std::vector<Block>, Err> load(const char* path) {
    // Binary mode hands the bytes to the JSON parser without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + std::string(path));
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = json::parse(ss.str());
    if (!doc) return std::unexpected(doc.error().message());
    return blocks(*doc);
}

// Exit status 1 with a message on standard error when the file is not such a tree.
inline int run(int argc, char** argv) {
    // argv[1] is the subcommand itself, so exactly one operand is left in argv[2]. Wrong usage
    // returns 2, which sets it apart from the 1 for a bad file.
    if (argc != 3) {
        std::cerr << "usage: mdtool blocks FILE.json\n";
        return 2;
    }
    auto b = load(argv[2]);
    if (!b) {
        std::cerr << b.error() << "\n";
        return 1;
    }
    // Output starts only after the whole tree was accepted, so a failed run writes nothing to
    // standard output.
    std::cout << md_parser::render::render_blocks(*b);
    return 0;
}

}  // namespace mdtool_blocks
