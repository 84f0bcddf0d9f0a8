/*
 * Writes inline nodes as HTML into one Appender, so nested nodes extend the same string instead of
 * joining temporary ones. render switches on the node kind and reaches children through wrap and
 * render_all, which call it again. Two values travel down with it: the image base, and in_link,
 * which turns off address detection inside anchors. plain walks the same nodes for their text
 * alone, serving image alt text and plain_text.
 */
#include <array>

#include "md_parser/math.hpp"
#include "md_parser/render.hpp"
#include "appender.hpp"
#include "math/html_out.hpp"
#include "text_util.hpp"

namespace md_parser::render {

namespace {

using Out = detail::Appender;

// Marks the bytes at which append_text must stop; "h" is there as the possible start of an
// address. Any other character added here needs a case in that function's switch, whose default
// writes "&gt;".
constexpr std::array<bool, 256> make_text_special() {
    std::array<bool, 256> t{};
    t['"'] = t['&'] = t['\''] = t['<'] = t['>'] = t['\n'] = t['h'] = true;
    return t;
}
constexpr std::array<bool, 256> kTextSpecial = make_text_special();

// When the address goes on, len is the number of bytes the caller advances by.
bool ends_address(std::string_view t, std::size_t i, std::size_t& len) {
    const char c = t[i];
    len = 1;
    if (c == '"' || c == ')' || c == '<' || c == ']') return true;
    return detail::ws_at(t, i, len);
}

// Text with bare web addresses turned into anchors (not inside a link: anchors do not nest).
void append_text(Out& out, std::string_view t, bool autolink) {
    const std::size_t n = t.size();
    // Start of the ordinary bytes not yet written. Every branch that writes something first
    // flushes from run to i and then moves run past what it consumed; otherwise text would be lost
    // or repeated.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and index
        // outside the table.
        const auto c = static_cast<unsigned char>(t[i]);
        if (!kTextSpecial[c]) {
            ++i;
            continue;
        }
        if (c == 'h') {
            // substr clips at the end of the text, so a short tail simply compares unequal. The
            // "h" stays in the pending run.
            if (!autolink || !(t.substr(i, 7) == "http://" || t.substr(i, 8) == "https://")) {
                ++i;
                continue;
            }
            out.append(t.data() + run, i - run);
            std::size_t j = i;
            while (j < n) {
                std::size_t len = 1;
                if (ends_address(t, j, len)) break;
                j += len;
            }
            // Closing punctuation belongs to the sentence, not the address: if it ends in "a?!", a
            // stops at j - 2 and the two marks are written after the anchor.
            std::size_t a = j;
            while (a > i && std::string_view("!),.:;?").find(t[a - 1]) != std::string_view::npos) --a;
            const std::string_view address = t.substr(i, a - i);
            out.append("<a href=\"");
            detail::escape_into(out, address);
            out.append("\">");
            detail::escape_into(out, address);
            out.append("</a>");
            detail::escape_into(out, t.substr(a, j - a));
            i = j;
            run = j;
            continue;
        }
        out.append(t.data() + run, i - run);
        switch (c) {
            case '\n': out.append("<br>"); break;
            case '"': out.append("&quot;"); break;
            case '&': out.append("&amp;"); break;
            case '\'': out.append("&#039;"); break;
            case '<': out.append("&lt;"); break;
            default: out.append("&gt;"); break;
        }
        ++i;
        run = i;
    }
    // Flushes the tail, which is the whole text when nothing special occurred.
    out.append(t.data() + run, n - run);
}

// Leading white space is ignored for the test but kept in the output. Anything outside the listed
// prefixes becomes "#", including a relative "page.md" and a scheme in capitals.
void append_href(Out& out, const std::string& url) {
    const std::string_view t = detail::trim_start(url);
    if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("mailto:") || t.starts_with("#") ||
        t.starts_with("/")) {
        detail::escape_into(out, url);
    } else {
        out.push_back('#');
    }
}

void plain(std::string& out, const std::vector<Inline>& nodes) {
    for (const auto& n : nodes) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The branches test for fields rather than types, so breaks, which stand for a
                // newline, come first. Code, math and raw HTML contribute their source text, links
                // and images their label.
                if constexpr (std::is_same_v<T, SoftBreak> || std::is_same_v<T, HardBreak>) {
                    out.push_back('\n');
                } else if constexpr (requires { v.text; }) {
                    out.append(v.text);
                } else if constexpr (requires { v.children; }) {
                    plain(out, v.children);
                } else if constexpr (requires { v.data; }) {
                    plain(out, v.data.children);
                }
            },
            n.node);
    }
}

void render(Out& out, const Inline& node, const ImageBase& base, bool in_link);

void append_math(Out& out, std::string_view source, bool display) {
    std::string error;
    // On success the formula is already in out. On failure the trimmed source is kept in an
    // attribute and the message is shown in its place.
    if (math::append_html_to(out, source, display, error)) return;
    out.append("<span class=\"math-error\" data-expression=\"");
    detail::escape_into(out, detail::trim(source));
    out.append("\">Error: ");
    detail::escape_into(out, error);
    out.append("</span>");
}

void render_all(Out& out, const std::vector<Inline>& nodes, const ImageBase& base, bool in_link) {
    for (const auto& n : nodes) render(out, n, base, in_link);
}

void wrap(Out& out, std::string_view open, std::string_view close, const std::vector<Inline>& children,
          const ImageBase& base, bool in_link) {
    out.append(open);
    render_all(out, children, base, in_link);
    out.append(close);
}

void render(Out& out, const Inline& node, const ImageBase& base, bool in_link) {
    switch (node.kind()) {
        case InlineKind::Text: append_text(out, std::get<Text>(node.node).text, !in_link); break;
        case InlineKind::SoftBreak:
        case InlineKind::HardBreak: out.append("<br>"); break;
        case InlineKind::Code:
            out.append("<code>");
            detail::escape_into(out, std::get<Code>(node.node).text);
            out.append("</code>");
            break;
        case InlineKind::Emphasis: wrap(out, "<em>", "</em>", std::get<Emphasis>(node.node).children, base, in_link); break;
        case InlineKind::Strong:
            wrap(out, "<strong>", "</strong>", std::get<Strong>(node.node).children, base, in_link);
            break;
        case InlineKind::StrongEmphasis:
            wrap(out, "<strong><em>", "</em></strong>", std::get<StrongEmphasis>(node.node).children, base, in_link);
            break;
        case InlineKind::Strikethrough:
            wrap(out, "<strike>", "</strike>", std::get<Strikethrough>(node.node).children, base, in_link);
            break;
        case InlineKind::Link: {
            const LinkData& d = std::get<Link>(node.node).data;
            out.append("<a href=\"");
            append_href(out, d.url);
            out.append("\">");
            // Passing true reaches all descendants, so an address inside emphasis in a link is not
            // turned into a nested anchor.
            render_all(out, d.children, base, true);
            out.append("</a>");
            break;
        }
        case InlineKind::Image: {
            const LinkData& d = std::get<Image>(node.node).data;
            const std::string_view url = d.url;
            const bool as_is = !base || url.starts_with("http://") || url.starts_with("https://") ||
                               url.starts_with("/") || url.starts_with("data:");
            out.append("<img src=\"");
            // The base is joined with no separator: "img/" and "a.png" give "img/a.png", so the
            // base must bring its own slash.
            if (!as_is) detail::escape_into(out, *base);
            detail::escape_into(out, url);
            out.append("\" alt=\"");
            // An attribute cannot hold elements, so the children are flattened to text before
            // escaping.
            std::string alt;
            plain(alt, d.children);
            detail::escape_into(out, alt);
            out.append("\" />");
            break;
        }
        case InlineKind::Html: out.append(sanitize_html(std::get<Html>(node.node).text)); break;
        case InlineKind::InlineMath: append_math(out, std::get<InlineMath>(node.node).text, false); break;
        case InlineKind::DisplayMath: append_math(out, std::get<DisplayMath>(node.node).text, true); break;
    }
}

}  // namespace

std::string render_inline(const Inline& node, const ImageBase& image_base) {
    std::string s;
    {
        // The inner block ends the Appender's life before s is returned, so its destructor cannot
        // touch the string after that. render_inlines and render_math follow the same pattern.
        Out out(s);
        render(out, node, image_base, false);
    }
    return s;
}

std::string render_inlines(const std::vector<Inline>& nodes, const ImageBase& image_base) {
    std::string s;
    {
        Out out(s);
        render_all(out, nodes, image_base, false);
    }
    return s;
}

std::string plain_text(const std::vector<Inline>& nodes) {
    std::string out;
    plain(out, nodes);
    return out;
}

std::string render_math(std::string_view source, bool display) {
    std::string s;
    {
        Out out(s);
        append_math(out, source, display);
    }
    return s;
}

}  // namespace md_parser::render
