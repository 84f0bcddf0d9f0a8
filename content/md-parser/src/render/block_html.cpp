// HTML output of Markdown blocks: fixed templates around the inline writer, with "math"
// and "diag" fences handed to their own writers.

#include <fmt/format.h>

#include "libdiag/libdiag.hpp"
#include "md_parser/render.hpp"
#include "text_util.hpp"

namespace md_parser::render {

namespace {

// Both icons draw the same box and the checked one adds the tick path. They are hidden from
// assistive technology by aria-hidden.
constexpr std::string_view kUnchecked =
    "<svg class=\"icon-checkbox\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "aria-hidden=\"true\"><rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"3\"></rect></svg>";
constexpr std::string_view kChecked =
    "<svg class=\"icon-checkbox\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "aria-hidden=\"true\"><rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"3\"></rect><path d=\"M8 12l3 3 "
    "5-6\"></path></svg>";

// Always returns something visible: the renderer's error, escaped, in a pre element; a fixed
// message when the result is only white space; otherwise the SVG markup, inserted unescaped.
std::string diagram(std::string_view code) {
    auto svg = libdiag::render_svg(code);
    if (!svg) return "<pre class=\"diag-error\">" + escape_html(svg.error()) + "</pre>";
    if (detail::trim(*svg).empty()) return "<pre class=\"diag-error\">Diagram rendered empty</pre>";
    return std::move(*svg);
}

std::string fence(const CodeBlock& b) {
    // The comparison is exact and case-sensitive, so "Math" is shown as ordinary code.
    if (b.lang && *b.lang == "math") return render_math_fence(b.code);
    if (b.lang && *b.lang == "diag") return diagram(b.code);
    std::string out = "<pre><code class=\"language-";
    // A fence without a language still gets the class, as a bare "language-".
    append_escaped(out, b.lang ? std::string_view(*b.lang) : std::string_view());
    out += "\">";
    append_escaped(out, b.code);
    out += "</code></pre>";
    return out;
}

std::string table(const Table& t, const ImageBase& base) {
    std::string out = "<table><thead><tr>";
    for (const auto& cell : t.header) out += "<th>" + render_inlines(cell, base) + "</th>";
    out += "</tr></thead><tbody>";
    for (const auto& row : t.rows) {
        out += "<tr>";
        for (const auto& cell : row) out += "<td>" + render_inlines(cell, base) + "</td>";
        out += "</tr>";
    }
    out += "</tbody></table>";
    return out;
}

}  // namespace

// Each part between blank lines becomes its own display formula: "a\n\nb" splits at index 1, i
// moves to 3, and "b" is rendered second. Parts with only white space are skipped, so longer runs
// of newlines add no empty formulas.
std::string render_math_fence(std::string_view code) {
    std::string out;
    std::size_t i = 0;
    for (;;) {
        const auto sep = code.find("\n\n", i);
        const auto piece = code.substr(i, sep == std::string_view::npos ? std::string_view::npos : sep - i);
        if (!detail::trim(piece).empty()) out += render_math(piece, true);
        if (sep == std::string_view::npos) return out;
        // May equal code.size() when the text ends in the separator; find and substr accept that
        // position and the last piece is empty.
        i = sep + 2;
    }
}

std::string render_list_item(const ListItem& item, const ImageBase& base) {
    std::string out;
    for (std::size_t i = 0; i < item.blocks.size(); ++i) {
        const auto* p = std::get_if<Paragraph>(&item.blocks[i].node);
        // Only a paragraph in first place loses its <p>, which keeps simple items compact. Later
        // paragraphs keep theirs, so they stay apart from the text before them.
        if (i == 0 && p) out += render_inlines(p->content, base);
        else out += render_block(item.blocks[i], base);
    }
    return out;
}

std::string render_list(const std::vector<ListItem>& items, std::string_view tag, const ImageBase& base) {
    // The class belongs in the opening tag, so all items are looked at before anything is written.
    // One item with a checkbox is enough to mark the list.
    bool task = false;
    for (const auto& item : items) task = task || item.checked.has_value();
    std::string out = fmt::format("<{}{}>", tag, task ? " class=\"task-list\"" : "");
    for (const auto& item : items) {
        // Tests whether a checkbox exists at all, not its state: an empty optional gives a plain
        // item, while a stored false gives the unchecked icon.
        if (!item.checked) {
            out += "<li>" + render_list_item(item, base) + "</li>";
        } else {
            out += "<li class=\"task-list-item\">";
            out += *item.checked ? kChecked : kUnchecked;
            out += ' ';
            out += render_list_item(item, base);
            out += "</li>";
        }
    }
    out += fmt::format("</{}>", tag);
    return out;
}

// Recurses through block quotes and, by way of render_list and render_list_item, through lists, so
// stack use grows with nesting depth. base is passed down unchanged to every image.
std::string render_block(const Block& block, const ImageBase& base) {
    return std::visit(
        [&](const auto& b) -> std::string {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, Heading>) {
                return fmt::format("<h{}>{}</h{}>", b.level, render_inlines(b.content, base), b.level);
            } else if constexpr (std::is_same_v<T, Paragraph>) {
                return "<p>" + render_inlines(b.content, base) + "</p>";
            } else if constexpr (std::is_same_v<T, BlockQuote>) {
                std::string inner;
                for (const auto& c : b.blocks) inner += render_block(c, base);
                return "<blockquote>" + inner + "</blockquote>";
            } else if constexpr (std::is_same_v<T, CodeBlock>) {
                return fence(b);
            } else if constexpr (std::is_same_v<T, BulletList>) {
                return render_list(b.items, "ul", base);
            } else if constexpr (std::is_same_v<T, OrderedList>) {
                return render_list(b.items, "ol", base);
            } else if constexpr (std::is_same_v<T, ThematicBreak>) {
                return "<hr>";
            } else if constexpr (std::is_same_v<T, Table>) {
                return table(b, base);
            } else if constexpr (std::is_same_v<T, HtmlBlock>) {
                // The block is judged as a whole: it comes out either unchanged or fully escaped.
                return sanitize_html(b.text);
            } else {
                // Catches every remaining kind. A new block type with a text field would silently
                // be rendered as math here, so give it a branch of its own.
                return render_math(b.text, true);
            }
        },
        block.node);
}

std::string render_blocks(const std::vector<Block>& blocks) {
    std::string out;
    // An empty base leaves image URLs as they were written.
    for (const auto& b : blocks) out += render_block(b, std::nullopt);
    return out;
}

std::string render_blocks_with_base(const std::vector<Block>& blocks, std::string image_base) {
    // Moved once into the optional and then shared by reference across all blocks.
    const ImageBase base = std::move(image_base);
    std::string out;
    for (const auto& b : blocks) out += render_block(b, base);
    return out;
}

}  // namespace md_parser::render
