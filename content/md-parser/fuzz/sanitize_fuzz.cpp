// Raw-HTML sanitizer: the result is the input or its escape; an input passed unchanged,
// read by libxml2's HTML parser, holds no blocked element, no "on..." attribute and no URL
// attribute with a refused scheme.
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoding/utf8.hpp"
#include "md_parser/render.hpp"

namespace {

bool blocked(std::string_view name) {
    static constexpr std::string_view kBlocked[] = {
        "link", "meta", "head", "html", "body", "base", "script", "style", "iframe", "frame", "frameset",
        "object", "embed", "applet", "form", "input", "button", "select", "textarea", "svg", "math",
        "template", "noscript", "noembed", "noframes", "xmp", "plaintext", "title", "portal"};
    for (auto b : kBlocked)
        if (name == b) return true;
    return false;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The scheme as a browser's URL parser reads it: leading and trailing C0 controls and
// spaces stripped, tabs and line breaks removed.
bool refused_scheme(std::string_view value) {
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.remove_suffix(1);
    std::string u;
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') u.push_back(c);
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (u.empty() || !letter(u[0])) return false;
    std::size_t i = 1;
    while (i < u.size() && (letter(u[i]) || (u[i] >= '0' && u[i] <= '9') || u[i] == '+' || u[i] == '-' || u[i] == '.'))
        ++i;
    if (i >= u.size() || u[i] != ':') return false;
    const std::string scheme = lower(u.substr(0, i));
    return scheme != "http" && scheme != "https" && scheme != "mailto";
}

// libxml2 reads HTML 4: where it cannot read an attribute name (any character but letters,
// digits and a few marks) it skips ahead and may take a later value for an attribute, which
// no browser does. Its attribute list is then not what a browser sees, and only element
// names are checked.
bool g_attribute_error = false;
std::string g_lower_text;

// Whether the text opens an element of this name the way a browser reads a tag name. libxml2
// also makes elements of its own: html and body around a fragment, and "head" from a tag
// such as "irc:head", which a browser reads as one unknown name.
bool written_as_tag(const std::string& name) {
    const std::string open = "<" + name;
    for (std::size_t at = g_lower_text.find(open); at != std::string::npos; at = g_lower_text.find(open, at + 1)) {
        const std::size_t end = at + open.size();
        if (end == g_lower_text.size()) return true;
        const char c = g_lower_text[end];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>') return true;
    }
    return false;
}

void on_error(void*, const xmlError* e) {
    if (e && e->message && std::string_view(e->message).find("attribute") != std::string_view::npos)
        g_attribute_error = true;
}

// libxml2 reads at most this many characters of a tag name and the rest of the name as
// attributes, and of a name with a prefix ("a:b") keeps what follows the colon; a browser
// reads the whole name as one, so the attributes of an element whose name libxml2 took from
// the middle of a longer tag name are not checked.
constexpr std::size_t kLibxmlNameLimit = 100;

bool html_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' || c == '.';
}

// Whether the name ends at most kLibxmlNameLimit characters into a tag name that goes on.
bool cut_from_longer_name(const std::string& name) {
    for (std::size_t at = g_lower_text.find(name); at != std::string::npos; at = g_lower_text.find(name, at + 1)) {
        std::size_t start = at;
        while (start > 0 && g_lower_text[start - 1] != '<' && html_name_char(g_lower_text[start - 1])) --start;
        if (start == 0 || g_lower_text[start - 1] != '<') continue;
        if (at + name.size() - start >= kLibxmlNameLimit) return true;
    }
    return false;
}

void check(xmlNode* node) {
    for (xmlNode* n = node; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) {
            const std::string name = lower(reinterpret_cast<const char*>(n->name));
            if (blocked(name) && written_as_tag(name)) std::abort();
            const bool cut_name = !written_as_tag(name) && cut_from_longer_name(name);
            for (xmlAttr* a = g_attribute_error || cut_name ? nullptr : n->properties; a; a = a->next) {
                const std::string an = lower(reinterpret_cast<const char*>(a->name));
                if (an.size() >= 2 && an[0] == 'o' && an[1] == 'n') std::abort();
                if (an == "href" || an == "xlink:href" || an == "src" || an == "action" || an == "formaction" || an == "data" ||
                    an == "poster" || an == "background" || an == "cite") {
                    xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
                    const bool bad = v && refused_scheme(reinterpret_cast<const char*>(v));
                    xmlFree(v);
                    if (bad) std::abort();
                }
            }
        }
        check(n->children);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xmlInitParser();
    xmlSetStructuredErrorFunc(nullptr, reinterpret_cast<xmlStructuredErrorFunc>(on_error));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string out = md_parser::render::sanitize_html(text);
    if (out == text) {
        // A browser reads ill-formed UTF-8 as U+FFFD without touching the ASCII bytes around
        // it; libxml2 instead skips bytes, so it is given the text as a browser decodes it.
        const std::string decoded = encoding::utf8::lossy(text);
        g_attribute_error = false;
        g_lower_text = lower(decoded);
        htmlDocPtr doc = htmlReadMemory(decoded.data(), static_cast<int>(decoded.size()), nullptr, "UTF-8",
                                        HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        if (doc) {
            check(xmlDocGetRootElement(doc));
            xmlFreeDoc(doc);
        }
    } else if (out != md_parser::render::escape_html(text)) {
        std::abort();
    }
    return 0;
}
