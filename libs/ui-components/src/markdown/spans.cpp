/*
 * Flattens a tree of inline Markdown nodes into a list of styled text spans. The recursive walk
 * passes the style down by value, so a node's flag reaches its descendants but not its siblings,
 * and appends to one shared output in reading order. Plain text is the same walk with the styles
 * thrown away, and image descriptions call back into it. Separate helpers strip tags from raw HTML
 * and gather images along with the link around them.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "md_parser/math.hpp"
#include "ui_components/markdown.hpp"

namespace ui_components::markdown {

using namespace md_parser;

namespace {

void spans(const std::vector<Inline>& nodes, SpanStyle style, const SpanOptions& options,
           std::vector<InlineSpan>& out) {
    for (const auto& n : nodes) {
        switch (n.kind()) {
            case InlineKind::Text: out.push_back({std::get<Text>(n.node).text, std::nullopt, style}); break;
            case InlineKind::SoftBreak: out.push_back({" ", std::nullopt, style}); break;
            case InlineKind::HardBreak: out.push_back({"\n", std::nullopt, style}); break;
            case InlineKind::Code: {
                SpanStyle s = style;
                s.code = true;
                out.push_back({std::get<Code>(n.node).text, std::nullopt, s});
                break;
            }
            case InlineKind::Emphasis: {
                SpanStyle s = style;
                s.emphasis = true;
                spans(std::get<Emphasis>(n.node).children, s, options, out);
                break;
            }
            case InlineKind::Strong: {
                SpanStyle s = style;
                s.strong = true;
                spans(std::get<Strong>(n.node).children, s, options, out);
                break;
            }
            case InlineKind::StrongEmphasis: {
                SpanStyle s = style;
                s.strong = s.emphasis = true;
                spans(std::get<StrongEmphasis>(n.node).children, s, options, out);
                break;
            }
            case InlineKind::Strikethrough: {
                SpanStyle s = style;
                s.strikethrough = true;
                spans(std::get<Strikethrough>(n.node).children, s, options, out);
                break;
            }
            case InlineKind::Link: {
                const LinkData& d = std::get<Link>(n.node).data;
                SpanStyle s = style;
                s.link = true;
                // Marks where this link's spans begin. Children are walked first, so an inner link
                // has already written its url when the loop below overwrites it; earlier spans are
                // untouched.
                const std::size_t first = out.size();
                spans(d.children, s, options, out);
                // The outermost link's destination wins over an inner one.
                for (std::size_t i = first; i < out.size(); ++i) out[i].link = d.url;
                break;
            }
            case InlineKind::Image: {
                SpanStyle s = style;
                s.image = true;
                // The description is flattened with a fresh style, so emphasis inside it is lost,
                // and the whole image becomes one span.
                const std::string desc = inline_plain_text(std::get<Image>(n.node).data.children, options);
                out.push_back({options.image_label ? options.image_label(desc) : desc, std::nullopt, s});
                break;
            }
            case InlineKind::Html: {
                const std::string& raw = std::get<Html>(n.node).text;
                std::string t = options.strip_html ? strip_tags(raw) : raw;
                // A fragment that is nothing but a tag strips to empty text and yields no span.
                if (!t.empty()) out.push_back({std::move(t), std::nullopt, style});
                break;
            }
            case InlineKind::InlineMath:
            case InlineKind::DisplayMath: {
                const std::string& src = n.kind() == InlineKind::InlineMath ? std::get<InlineMath>(n.node).text
                                                                           : std::get<DisplayMath>(n.node).text;
                SpanStyle s = style;
                s.math = true;
                std::string t = src;
                if (options.render_math) {
                    // When the conversion gives no result, the source text stays as it is.
                    if (auto lin = math::expression_to_text(src)) t = std::move(*lin);
                }
                out.push_back({std::move(t), std::nullopt, s});
                break;
            }
        }
    }
}

}  // namespace

std::vector<InlineSpan> inline_spans(const std::vector<Inline>& nodes, SpanStyle inherited, const SpanOptions& options) {
    std::vector<InlineSpan> out;
    spans(nodes, inherited, options, out);
    return out;
}

std::string inline_plain_text(const std::vector<Inline>& nodes, const SpanOptions& options) {
    std::string out;
    for (const auto& s : inline_spans(nodes, SpanStyle{}, options)) out.append(s.text);
    return out;
}

// Drops the text from a '<' to the next '>', then trims Unicode white space from both ends. The
// flag runs across the whole text, so an unclosed '<' drops the rest, and a '>' outside a tag is
// dropped too.
std::string strip_tags(std::string_view text) {
    std::string out;
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(out.data());
    const auto len = static_cast<std::int32_t>(out.size());
    std::int32_t b = 0, e = len;
    while (b < e) {
        // j runs ahead over one code point, and b follows only once that is known to be white
        // space. Ill-formed UTF-8 gives a negative c, which ends the trim and keeps the bytes.
        std::int32_t j = b;
        UChar32 c = 0;
        U8_NEXT(p, j, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        b = j;
    }
    while (e > b) {
        std::int32_t j = e;
        UChar32 c = 0;
        // b is the lower limit, so the backward step can't pass what was already trimmed. Text of
        // white space only leaves b equal to e and skips this loop.
        U8_PREV(p, b, j, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        e = j;
    }
    return out.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
}

// Finds images at the top level and directly inside links, in order. The second field is null for
// an image outside a link. Both pointers refer into nodes, which must outlive the result.
std::vector<ImageRef> collect_images(const std::vector<Inline>& nodes) {
    std::vector<ImageRef> out;
    for (const auto& n : nodes) {
        if (const auto* img = std::get_if<Image>(&n.node)) {
            out.push_back({&img->data, nullptr});
        } else if (const auto* link = std::get_if<Link>(&n.node)) {
            for (const auto& c : link->data.children)
                if (const auto* inner = std::get_if<Image>(&c.node)) out.push_back({&inner->data, &link->data.url});
        }
    }
    return out;
}

}  // namespace ui_components::markdown
