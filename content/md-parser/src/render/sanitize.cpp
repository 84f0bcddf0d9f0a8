// Raw HTML from an author passes unchanged only when it is harmless; otherwise the whole
// text is escaped. Nothing is rewritten piecemeal.
//
// The text is refused when, at any "<" (also inside comments and quoted values, since the
// raw pieces of a document are seen by the browser in a context we do not control):
//  - the tag name is one that loads, runs or re-parses content (script, style, iframe, ...);
//  - an attribute, split the way a browser's tokenizer splits it, is an event handler
//    ("on..."), or a URL attribute has a scheme other than http, https or mailto once
//    character references are decoded and white space and controls are dropped;
//  - the tag does not end within the text;
// or when the text as a whole ends inside a tag, a quoted value or a comment, which would
// swallow what the page writes after it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "md_parser/render.hpp"

namespace md_parser::render {

namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(unsigned char c) { return is_letter(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool html_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr std::string_view kBlockedTags[] = {
    "link",     "meta",  "head",    "html",     "body",     "base",     "script",   "style",
    "iframe",   "frame", "frameset", "object",  "embed",    "applet",   "form",     "input",
    "button",   "select", "textarea", "svg",    "math",     "template", "noscript", "noembed",
    "noframes", "xmp",   "plaintext", "title",  "portal"};

constexpr std::string_view kUrlAttributes[] = {"href", "src",    "action",     "formaction", "xlink:href",
                                               "data", "poster", "background", "cite"};

bool blocked_tag_anywhere(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '<') continue;
        std::size_t j = i + 1;
        if (j < t.size() && t[j] == '/') ++j;
        std::string name;
        while (j < t.size() && is_alnum(static_cast<unsigned char>(t[j])) && name.size() <= 16) name.push_back(lower(t[j++]));
        for (auto b : kBlockedTags)
            if (name == b) return true;
    }
    return false;
}

// Character references that decode to ASCII; every other reference gives a character that
// cannot be part of a scheme.
char named_reference(std::string_view name) {
    static constexpr std::pair<std::string_view, char> kRefs[] = {
        {"Tab", '\t'},     {"NewLine", '\n'}, {"excl", '!'},    {"quot", '"'},   {"QUOT", '"'},
        {"num", '#'},      {"dollar", '$'},   {"percnt", '%'},  {"amp", '&'},    {"AMP", '&'},
        {"apos", '\''},    {"lpar", '('},     {"rpar", ')'},    {"ast", '*'},    {"midast", '*'},
        {"plus", '+'},     {"comma", ','},    {"period", '.'},  {"sol", '/'},    {"colon", ':'},
        {"semi", ';'},     {"lt", '<'},       {"LT", '<'},      {"equals", '='}, {"gt", '>'},
        {"GT", '>'},       {"quest", '?'},    {"commat", '@'},  {"lsqb", '['},   {"lbrack", '['},
        {"bsol", '\\'},    {"rsqb", ']'},     {"rbrack", ']'},  {"Hat", '^'},    {"lowbar", '_'},
        {"UnderBar", '_'}, {"grave", '`'},    {"DiacriticalGrave", '`'},         {"lcub", '{'},
        {"lbrace", '{'},   {"verbar", '|'},   {"vert", '|'},    {"VerticalLine", '|'},
        {"rcub", '}'},     {"rbrace", '}'},
    };
    for (const auto& [n, c] : kRefs)
        if (n == name) return c;
    return 0;
}

// The value as a URL parser sees it: references decoded, ASCII white space and controls
// dropped. Non-ASCII results are kept as one byte 0x80, which ends any scheme.
std::string url_view(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
        const auto c = static_cast<unsigned char>(v[i]);
        if (c == '&' && i + 1 < v.size()) {
            std::size_t j = i + 1;
            if (v[j] == '#') {
                ++j;
                const bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
                if (hex) ++j;
                std::uint32_t value = 0;
                std::size_t digits = 0;
                while (j < v.size()) {
                    const char d = v[j];
                    int dv = -1;
                    if (d >= '0' && d <= '9') dv = d - '0';
                    else if (hex && d >= 'a' && d <= 'f') dv = d - 'a' + 10;
                    else if (hex && d >= 'A' && d <= 'F') dv = d - 'A' + 10;
                    if (dv < 0) break;
                    value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<std::uint32_t>(dv);
                    ++digits;
                    ++j;
                }
                if (digits > 0) {
                    if (j < v.size() && v[j] == ';') ++j;
                    if (value >= 0x80 || value == 0) out.push_back('\x80');
                    else if (value > 0x20 && value != 0x7F) out.push_back(static_cast<char>(value));
                    i = j;
                    continue;
                }
            } else {
                while (j < v.size() && is_alnum(static_cast<unsigned char>(v[j]))) ++j;
                if (const char r = named_reference(v.substr(i + 1, j - i - 1))) {
                    if (j < v.size() && v[j] == ';') ++j;
                    if (r > 0x20) out.push_back(r);
                    i = j;
                    continue;
                }
            }
        }
        if (c > 0x20 && c != 0x7F) out.push_back(static_cast<char>(c >= 0x80 ? 0x80 : c));
        ++i;
    }
    return out;
}

bool refused_url(std::string_view value) {
    const std::string u = url_view(value);
    if (u.empty() || !is_letter(static_cast<unsigned char>(u[0]))) return false;
    std::size_t i = 1;
    while (i < u.size() && (is_alnum(static_cast<unsigned char>(u[i])) || u[i] == '+' || u[i] == '-' || u[i] == '.')) ++i;
    if (i >= u.size() || u[i] != ':') return false;  // no scheme: a relative reference
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme.push_back(lower(u[k]));
    return !(scheme == "http" || scheme == "https" || scheme == "mailto");
}

// States remembered by position (see TagChecker::check); the value states only for
// attributes whose value is not checked.
enum Remembered : std::uint8_t {
    TagName = 1,
    BeforeAttrName = 2,
    AfterQuoted = 4,
    SelfClosing = 8,
    DoubleQuoted = 16,
    SingleQuoted = 32,
    Unquoted = 64,
};

enum class TagResult { Clean, Refused, Unterminated };

class TagChecker {
public:
    explicit TagChecker(std::string_view t) : t_(t), seen_(t.size() + 1, 0), budget_(16 * t.size() + 4096) {}

    // Tokenizes the tag whose name starts at `start`. With `remember`, positions reached in
    // a state whose continuation does not depend on what came before are recorded, and a
    // later walk reaching one of them in the same state stops there: it would go on exactly
    // as the earlier, clean walk did. `end` gets the index after the closing ">".
    TagResult check(std::size_t start, bool remember, std::size_t& end) {
        int state_kind = 0;  // 0 tag name, 1 before attr name, 2 attr name, 3 after attr name,
                             // 4 before value, 5 double, 6 single, 7 unquoted, 8 after quoted, 9 self-closing
        std::string name;
        std::string value;
        bool url_attr = false;
        const auto finish_name = [&]() -> bool {
            url_attr = false;
            if (name.size() >= 2 && name[0] == 'o' && name[1] == 'n') return false;
            for (auto u : kUrlAttributes)
                if (name == u) url_attr = true;
            value.clear();
            return true;
        };
        for (std::size_t i = start; i < t_.size(); ++i) {
            if (budget_ == 0) return TagResult::Refused;
            --budget_;
            std::uint8_t bit = 0;
            switch (state_kind) {
                case 0: bit = TagName; break;
                case 1: bit = BeforeAttrName; break;
                case 5: bit = url_attr ? 0 : DoubleQuoted; break;
                case 6: bit = url_attr ? 0 : SingleQuoted; break;
                case 7: bit = url_attr ? 0 : Unquoted; break;
                case 8: bit = AfterQuoted; break;
                case 9: bit = SelfClosing; break;
                default: break;
            }
            if (remember && bit) {
                if (seen_[i] & bit) return TagResult::Clean;
                seen_[i] |= bit;
            }
            const char c = t_[i];
            switch (state_kind) {
                case 0:
                    if (html_ws(c)) state_kind = 1;
                    else if (c == '/') state_kind = 9;
                    else if (c == '>') return end = i + 1, TagResult::Clean;
                    break;
                case 1:
                    if (html_ws(c)) break;
                    if (c == '/') state_kind = 9;
                    else if (c == '>') return end = i + 1, TagResult::Clean;
                    else {
                        name.assign(1, lower(c));
                        state_kind = 2;
                    }
                    break;
                case 2:
                    if (html_ws(c) || c == '/' || c == '>' || c == '=') {
                        if (!finish_name()) return TagResult::Refused;
                        if (c == '>') return end = i + 1, TagResult::Clean;
                        state_kind = html_ws(c) ? 3 : c == '/' ? 9 : 4;
                    } else {
                        name.push_back(lower(c));
                    }
                    break;
                case 3:
                    if (html_ws(c)) break;
                    if (c == '/') state_kind = 9;
                    else if (c == '=') state_kind = 4;
                    else if (c == '>') return end = i + 1, TagResult::Clean;
                    else {
                        name.assign(1, lower(c));
                        state_kind = 2;
                    }
                    break;
                case 4:
                    if (html_ws(c)) break;
                    if (c == '"') state_kind = 5;
                    else if (c == '\'') state_kind = 6;
                    else if (c == '>') return end = i + 1, TagResult::Clean;
                    else {
                        value.assign(1, c);
                        state_kind = 7;
                    }
                    break;
                case 5:
                case 6:
                    if (c == (state_kind == 5 ? '"' : '\'')) {
                        if (url_attr && refused_url(value)) return TagResult::Refused;
                        state_kind = 8;
                    } else if (url_attr) {
                        value.push_back(c);
                    }
                    break;
                case 7:
                    if (html_ws(c) || c == '>') {
                        if (url_attr && refused_url(value)) return TagResult::Refused;
                        if (c == '>') return end = i + 1, TagResult::Clean;
                        state_kind = 1;
                    } else if (url_attr) {
                        value.push_back(c);
                    }
                    break;
                case 8:
                    if (html_ws(c)) state_kind = 1;
                    else if (c == '/') state_kind = 9;
                    else if (c == '>') return end = i + 1, TagResult::Clean;
                    else {
                        state_kind = 1;
                        --i;  // reconsume as the start of the next attribute
                    }
                    break;
                case 9:
                    if (c == '>') return end = i + 1, TagResult::Clean;
                    state_kind = 1;
                    --i;
                    break;
                default: break;
            }
        }
        return TagResult::Unterminated;
    }

private:
    std::string_view t_;
    std::vector<std::uint8_t> seen_;
    std::size_t budget_;
};

bool tag_start(std::string_view t, std::size_t i, std::size_t& name_at) {
    if (i + 1 < t.size() && is_letter(static_cast<unsigned char>(t[i + 1]))) {
        name_at = i + 1;
        return true;
    }
    if (i + 2 < t.size() && t[i + 1] == '/' && is_letter(static_cast<unsigned char>(t[i + 2]))) {
        name_at = i + 2;
        return true;
    }
    return false;
}

bool harmless(std::string_view t) {
    if (blocked_tag_anywhere(t)) return false;
    // Every "<" that starts a tag, wherever it stands.
    TagChecker every(t);
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::size_t name_at = 0, end = 0;
        if (t[i] != '<' || !tag_start(t, i, name_at)) continue;
        if (every.check(name_at, true, end) != TagResult::Clean) return false;
    }
    // The text read as a browser reads it must end outside tags, values and comments.
    TagChecker real(t);
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] != '<') {
            ++i;
            continue;
        }
        std::size_t name_at = 0, end = 0;
        if (tag_start(t, i, name_at)) {
            if (real.check(name_at, false, end) != TagResult::Clean) return false;
            i = end;
        } else if (t.substr(i, 4) == "<!--") {
            const std::size_t body = i + 4;
            if (t.substr(body, 1) == ">") {
                i = body + 1;
                continue;
            }
            if (t.substr(body, 2) == "->") {
                i = body + 2;
                continue;
            }
            std::size_t close = std::string_view::npos;
            for (std::size_t k = body; k + 2 < t.size() + 0 && close == std::string_view::npos; ++k) {
                if (t[k] == '-' && t[k + 1] == '-') {
                    if (t[k + 2] == '>') close = k + 3;
                    else if (k + 3 < t.size() && t[k + 2] == '!' && t[k + 3] == '>') close = k + 4;
                }
            }
            if (close == std::string_view::npos) return false;
            i = close;
        } else if (i + 1 < t.size() && (t[i + 1] == '!' || t[i + 1] == '?' || t[i + 1] == '/')) {
            if (t[i + 1] == '/' && i + 2 < t.size() && t[i + 2] == '>') {
                i += 3;
                continue;
            }
            if (t[i + 1] == '/' && i + 2 >= t.size()) return true;  // "</" at the end is text
            const std::size_t gt = t.find('>', i + 2);
            if (gt == std::string_view::npos) return false;
            i = gt + 1;
        } else {
            ++i;
        }
    }
    return true;
}

}  // namespace

std::string sanitize_html(std::string_view text) {
    if (harmless(text)) return std::string(text);
    return escape_html(text);
}

}  // namespace md_parser::render
