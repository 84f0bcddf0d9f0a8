/*
 * Scans text from left to right into a list of nodes, with nested content scanned by a fresh
 * parser one level deeper. A dispatch loop hands the byte at the current position to a handler,
 * which looks ahead for a closer and either pushes a node or adds the opener to the pending text.
 * The position lives in the InlineParser, so loop, handlers and caller share it. Pending text has
 * to go out before a node is pushed, or the order would be lost. Failed searches are remembered in
 * a memo that belongs to one parser.
 */
#include "md_parser/inline.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "text_util.hpp"

namespace md_parser::inline_ {

using detail::ws_at;
using detail::ws_before;

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// The bytes at which a run of ordinary text stops. Each character with a case in Scanner::run must
// be here: one left out would be swallowed whenever it followed ordinary text.
constexpr std::array<bool, 256> make_special() {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\n!$*_<[\\`~")) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kSpecial = make_special();

bool is_ascii_punct(unsigned char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

}  // namespace

// Remembered outcomes of closing searches. Every search below is a forward walk whose
// result from a later start is implied by an earlier failed walk, so a failure is recorded
// once and later openers of the same kind give up at once: hostile paragraphs full of
// unclosed openers cost near-linear time instead of quadratic.
struct ScanMemo {
    // Walk positions of failed emphasis searches, one bit per (delimiter, run length).
    std::vector<std::uint8_t> emphasis_marks;
    // Code spans: run length -> the start of a failed search.
    std::unordered_map<std::size_t, std::size_t> code_failed_from;
    std::size_t no_tildes_from = SIZE_MAX;       // no "~~" at or after this byte
    std::size_t no_dollars_from = SIZE_MAX;      // no "$$" at or after this byte
    std::size_t no_math_close_from = SIZE_MAX;   // no inline math closer at or after this byte
    std::size_t angle_fails_before = 0;          // a "<" before this byte has no ">" on its line
    // Matching "]" of every "[" and ")" of every "(", built after the first failed link.
    std::vector<std::uint32_t> bracket_close;
    std::vector<std::uint32_t> paren_close;
    // Until this is set, both tables are empty and must not be indexed.
    bool have_matches = false;
    // The last counted run of one character: [run_start, run_end).
    std::size_t run_start = 0, run_end = 0;
    char run_char = 0;
};

InlineParser::InlineParser(std::string_view t, int d) : text(t), text_len(t.size()), pos(0), depth(d) {}
// The parser owns the memo through a raw pointer; a copied parser would delete it twice.
InlineParser::~InlineParser() { delete memo; }

namespace {

// Serves one InlineParser for a single run or link call, since run moves its result out. The
// methods that add to or flush pending text read p_.pos, so they must be called before the
// position moves on.
class Scanner {
public:
    // With `plain`, nodes go there without their ranges (nested content, parse()).
    explicit Scanner(InlineParser& p, std::vector<Inline>* plain = nullptr)
        : p_(p), t_(p.text), n_(p.text.size()), plain_(plain) {}

    std::vector<SpannedInline> run();
    std::optional<LinkData> link();

private:
    ScanMemo& memo() {
        if (!p_.memo) p_.memo = new ScanMemo();
        return *p_.memo;
    }
    unsigned char at(std::size_t i) const { return static_cast<unsigned char>(t_[i]); }

    // Length of the run of equal characters from u to its end; u may lie inside the run. Runs
    // longer than three are remembered: with ten asterisks at offset 0, a call at 3 gets 10 - 3 =
    // 7 without counting again.
    std::size_t run_at(std::size_t u) {
        ScanMemo* m = p_.memo;
        if (m && u >= m->run_start && u < m->run_end && t_[u] == m->run_char) return m->run_end - u;
        std::size_t e = u;
        while (e < n_ && t_[e] == t_[u]) ++e;
        if (e - u > 3) {
            ScanMemo& mm = memo();
            mm.run_start = u;
            mm.run_end = e;
            mm.run_char = t_[u];
        }
        return e - u;
    }

    void start_text() {
        if (!has_start_) {
            has_start_ = true;
            text_start_ = p_.pos;
        }
    }
    // Pending text, bytes [from, to) of the text. While the pieces follow one another it
    // stays a range of the text; a gap (an escape's backslash, a trimmed line end) copies
    // it into buf_.
    void take(std::size_t from, std::size_t to) {
        start_text();
        if (!copied_) {
            if (slice_from_ == slice_to_) {
                slice_from_ = from;
                slice_to_ = to;
                return;
            }
            if (slice_to_ == from) {
                slice_to_ = to;
                return;
            }
            // In "a\*b" the slice is [0, 1) and the next piece starts at 2, so "a" is copied and
            // the rest is appended to it.
            buf_.assign(t_.substr(slice_from_, slice_to_ - slice_from_));
            copied_ = true;
        }
        buf_.append(t_.substr(from, to - from));
    }
    std::string_view pending() const {
        return copied_ ? std::string_view(buf_) : t_.substr(slice_from_, slice_to_ - slice_from_);
    }
    void clear_pending() {
        buf_.clear();
        copied_ = false;
        slice_from_ = slice_to_ = 0;
    }
    // Emits the pending text as one node that ends at the current position. Its range can be
    // longer than its string, because dropped backslashes count.
    void flush() {
        if (const std::string_view text = pending(); !text.empty()) {
            push(Text{std::string(text)}, has_start_ ? text_start_ : p_.pos, p_.pos);
            clear_pending();
        }
        has_start_ = false;
    }
    template <class N>
    void push(N&& node, std::size_t start, std::size_t end) {
        if (plain_) {
            plain_->push_back(Inline{InlineNode(std::forward<N>(node))});
        } else {
            out_.push_back(SpannedInline{Inline{InlineNode(std::forward<N>(node))}, start, end});
        }
    }
    // The inner parser has its own memo, as remembered offsets hold for one text alone. Ranges are
    // left out because they would be relative to content. The depth grows by one, which is what
    // ends the recursion at kMaxDepth.
    std::vector<Inline> nested(std::string_view content) const {
        InlineParser inner(content, p_.depth + 1);
        std::vector<Inline> nodes;
        Scanner(inner, &nodes).run();
        return nodes;
    }

    void line_break();
    void escape();
    void code_span();
    void emphasis();
    std::size_t find_emphasis_close(char d, std::size_t n, std::size_t from);
    void strikethrough();
    void math();
    void angle();
    void bracket();
    void image();
    bool wiki_link();
    void build_matches();
    std::size_t find_pair(char c, std::size_t from, std::size_t& fail_memo);

    InlineParser& p_;
    std::string_view t_;
    std::size_t n_;
    std::vector<Inline>* plain_;
    std::string buf_;
    bool copied_ = false;
    std::size_t slice_from_ = 0, slice_to_ = 0;
    bool has_start_ = false;
    std::size_t text_start_ = 0;
    std::vector<SpannedInline> out_;
};

// Each handler must move p_.pos forward, even when its construct fails, or the loop would not end.
// A character that reaches a break instead is added as one byte of text.
std::vector<SpannedInline> Scanner::run() {
    // At the depth limit, constructs that scan their content again stay text. Code, math, angle
    // brackets and wiki links still work there, as they don't call nested.
    const bool nest = p_.depth < kMaxDepth;
    // About one node per eight bytes in ordinary prose: most lists are allocated once.
    const std::size_t guess = std::min<std::size_t>(n_ / 8 + 1, 256);
    if (plain_) plain_->reserve(guess);
    else out_.reserve(guess);
    while (p_.pos < n_) {
        const std::size_t pos = p_.pos;
        const unsigned char c = at(pos);
        switch (c) {
            case '\n': line_break(); continue;
            case '!':
                if (nest && pos + 1 < n_ && t_[pos + 1] == '[') {
                    image();
                    continue;
                }
                break;
            case '$': math(); continue;
            case '*':
            case '_':
                if (nest) {
                    emphasis();
                    continue;
                }
                break;
            case '<': angle(); continue;
            case '[': bracket(); continue;
            case '\\': escape(); continue;
            case '`': code_span(); continue;
            case '~':
                if (nest && pos + 1 < n_ && t_[pos + 1] == '~') {
                    strikethrough();
                    continue;
                }
                break;
            default: {
                // A run of ordinary characters joins the pending text at once.
                std::size_t e = pos + 1;
                while (e < n_ && !kSpecial[at(e)]) ++e;
                take(pos, e);
                p_.pos = e;
                continue;
            }
        }
        take(pos, pos + 1);
        p_.pos = pos + 1;
    }
    flush();
    return std::move(out_);
}

// Doesn't use flush, because the text before a line end is trimmed first. For "a", two spaces and
// a newline, the text is "a" with range [0, 3) and the hard break has [3, 4).
void Scanner::line_break() {
    const std::size_t pos = p_.pos;
    std::string_view text = pending();
    // A backslash before a newline isn't an escape, so escape left it in the pending text, where
    // it is found here.
    const bool hard = (text.size() >= 2 && text.ends_with("  ")) || text.ends_with('\\');
    if (hard) {
        while (!text.empty() && (text.back() == ' ' || text.back() == '\\')) text.remove_suffix(1);
    } else {
        text = detail::trim_end(text);
    }
    if (!text.empty()) push(Text{std::string(text)}, has_start_ ? text_start_ : pos, pos);
    if (hard) {
        push(HardBreak{}, pos, pos + 1);
    } else {
        push(SoftBreak{}, pos, pos + 1);
    }
    clear_pending();
    has_start_ = false;
    p_.pos = pos + 1;
}

// Drops a backslash before ASCII punctuation and takes the next character as text, so the dispatch
// loop doesn't see it as an opener. Otherwise the backslash itself is text.
void Scanner::escape() {
    const std::size_t pos = p_.pos;
    if (pos + 1 < n_ && is_ascii_punct(at(pos + 1))) {
        start_text();
        take(pos + 1, pos + 2);
        p_.pos = pos + 2;
    } else {
        take(pos, pos + 1);
        p_.pos = pos + 1;
    }
}

// The closing run must have exactly the opener's length: in "``a`b``" the single backtick is
// passed over and the content is "a`b". Without a closer the whole opening run becomes text, so
// its inner backticks aren't tried as shorter openers.
void Scanner::code_span() {
    const std::size_t pos = p_.pos;
    const std::size_t m = run_at(pos);
    flush();
    const std::size_t from = pos + m;
    std::size_t found = SIZE_MAX;
    auto* known = p_.memo ? &p_.memo->code_failed_from : nullptr;
    const auto it = known ? known->find(m) : decltype(known->end()){};
    if (!known || it == known->end() || from < it->second) {
        std::size_t u = from;
        while (u < n_) {
            const char* hit = static_cast<const char*>(std::memchr(t_.data() + u, '`', n_ - u));
            if (!hit) break;
            u = static_cast<std::size_t>(hit - t_.data());
            const std::size_t r = run_at(u);
            if (r == m) {
                found = u;
                break;
            }
            u += r;
        }
        if (found == SIZE_MAX) memo().code_failed_from[m] = from;
    }
    if (found == SIZE_MAX) {
        take(pos, pos + m);
        p_.pos = from;
        return;
    }
    std::string content(t_.substr(from, found - from));
    for (char& ch : content)
        if (ch == '\n') ch = ' ';
    // One space goes from each end, which lets content begin or end with a backtick. Newlines are
    // already spaces here, and content of two bytes or fewer is left alone.
    if (content.size() > 2 && content.front() == ' ' && content.back() == ' ') content = content.substr(1, content.size() - 2);
    push(Code{std::move(content)}, pos, found + m);
    p_.pos = found + m;
}

// Finds the next run of d with exactly n characters, passing over escaped bytes, or returns
// SIZE_MAX. A run of '_' is refused while nothing but whitespace has been seen since the opener.
std::size_t Scanner::find_emphasis_close(char d, std::size_t n, std::size_t from) {
    // Bits 0 to 2 stand for '*' with n from 1 to 3, bits 3 to 5 for '_'; "__" uses bit 3 + 1 = 4.
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << ((d == '*' ? 0 : 3) + (n - 1)));
    const std::uint8_t* marks = (p_.memo && !p_.memo->emphasis_marks.empty()) ? p_.memo->emphasis_marks.data() : nullptr;
    std::size_t u = from;
    bool all_white = true;
    bool failed = true;
    while (u < n_) {
        if (marks && (marks[u] & bit)) break;
        const char ch = t_[u];
        if (ch == d) {
            const std::size_t r = run_at(u);
            if (r == n && !(d == '_' && all_white)) {
                failed = false;
                break;
            }
            u += r;
            all_white = false;
        } else if (ch == '\\') {
            u += 2;
            all_white = false;
        } else if (all_white) {
            std::size_t len = 1;
            all_white = ws_at(t_, u, len);
            u += len;
        } else {
            ++u;
        }
    }
    if (!failed) return u;
    // Record the walk so that a later opener reaching any of its positions stops there.
    auto& m = memo().emphasis_marks;
    if (m.empty()) m.assign(n_ + 2, 0);
    // Takes the steps of the search again: whole runs, and two bytes for a backslash. It stops at
    // a marked byte, since the path from there is marked already, so repeated failures don't
    // repeat the work.
    std::size_t w = from;
    while (w < n_ && !(m[w] & bit)) {
        m[w] |= bit;
        const char ch = t_[w];
        w += ch == d ? run_at(w) : ch == '\\' ? 2 : 1;
    }
    return SIZE_MAX;
}

// Opens with at most three characters, and the closer must match that count. In "****a***" n is 3,
// so the fourth asterisk joins the content and the result is StrongEmphasis around "*a".
void Scanner::emphasis() {
    const std::size_t pos = p_.pos;
    const char d = t_[pos];
    const std::size_t run = run_at(pos);
    const std::size_t n = run < 3 ? run : 3;
    flush();
    const std::size_t u = find_emphasis_close(d, n, pos + n);
    if (u == SIZE_MAX) {
        take(pos, pos + n);
        p_.pos = pos + n;
        return;
    }
    auto children = nested(t_.substr(pos + n, u - (pos + n)));
    if (run == 1) {
        push(Emphasis{std::move(children)}, pos, u + n);
    } else if (run == 2) {
        push(Strong{std::move(children)}, pos, u + n);
    } else {
        push(StrongEmphasis{std::move(children)}, pos, u + n);
    }
    p_.pos = u + n;
}

// The first index at or after `from` where c appears twice in a row, or SIZE_MAX.
std::size_t Scanner::find_pair(char c, std::size_t from, std::size_t& fail_memo) {
    // fail_memo comes in as the start of an earlier failed search and is set to this start on
    // failure.
    if (from >= fail_memo) return SIZE_MAX;
    std::size_t u = from;
    while (u + 1 < n_) {
        // Stopping the search one byte short of the end keeps t_[u + 1] within the text.
        const char* hit = static_cast<const char*>(std::memchr(t_.data() + u, c, n_ - u - 1));
        if (!hit) break;
        u = static_cast<std::size_t>(hit - t_.data());
        if (t_[u + 1] == c) return u;
        u += 2;
    }
    fail_memo = from;
    return SIZE_MAX;
}

void Scanner::strikethrough() {
    const std::size_t pos = p_.pos;
    flush();
    // Receives the failure offset while there is no memo, so that one is allocated after a failed
    // search and not before each search.
    std::size_t dummy = SIZE_MAX;
    const std::size_t u = find_pair('~', pos + 2, p_.memo ? p_.memo->no_tildes_from : dummy);
    if (u == SIZE_MAX) {
        if (dummy != SIZE_MAX) memo().no_tildes_from = dummy;
        take(pos, pos + 2);
        p_.pos = pos + 2;
        return;
    }
    push(Strikethrough{nested(t_.substr(pos + 2, u - (pos + 2)))}, pos, u + 2);
    p_.pos = u + 2;
}

// A dollar at the end of the text or before whitespace is text. Math content is copied as written,
// with no escapes applied.
void Scanner::math() {
    const std::size_t pos = p_.pos;
    flush();
    if (pos + 1 >= n_ || ws_at(t_, pos + 1)) {
        take(pos, pos + 1);
        p_.pos = pos + 1;
        return;
    }
    if (t_[pos + 1] == '$') {
        std::size_t dummy = SIZE_MAX;
        const std::size_t u = find_pair('$', pos + 2, p_.memo ? p_.memo->no_dollars_from : dummy);
        if (u == SIZE_MAX) {
            if (dummy != SIZE_MAX) memo().no_dollars_from = dummy;
            take(pos, pos + 2);
            p_.pos = pos + 2;
            return;
        }
        push(DisplayMath{std::string(t_.substr(pos + 2, u - (pos + 2)))}, pos, u + 2);
        p_.pos = u + 2;
        return;
    }
    std::size_t found = SIZE_MAX;
    const std::size_t from = pos + 1;
    if (!(p_.memo && from >= p_.memo->no_math_close_from)) {
        std::size_t u = from;
        while (u < n_) {
            const char* hit = static_cast<const char*>(std::memchr(t_.data() + u, '$', n_ - u));
            if (!hit) break;
            u = static_cast<std::size_t>(hit - t_.data());
            // In "$5 and $6" the dollar at 7 follows a space and has a digit after it, so it is
            // refused as a closer. Offset 1 is then recorded, and the same dollar fails at once as
            // an opener.
            if ((u + 1 == n_ || t_[u + 1] != '$') && !ws_before(t_, u)) {
                found = u;
                break;
            }
            ++u;
        }
        if (found == SIZE_MAX) memo().no_math_close_from = from;
    }
    if (found == SIZE_MAX) {
        take(pos, pos + 1);
        p_.pos = pos + 1;
        return;
    }
    push(InlineMath{std::string(t_.substr(from, found - from))}, pos, found + 1);
    p_.pos = found + 1;
}

void Scanner::angle() {
    const std::size_t pos = p_.pos;
    flush();
    // A "<" before a line end already known to have no ">" in between fails at once.
    std::size_t g = pos + 1;
    if (!(p_.memo && pos < p_.memo->angle_fails_before)) {
        while (g < n_ && t_[g] != '>' && t_[g] != '\n') ++g;
        if (g < n_ && t_[g] == '>') goto found;
        // Here g is at a newline or the end of the text, so a "<" between pos and g would fail
        // too.
        memo().angle_fails_before = g;
    }
    take(pos, pos + 1);
    p_.pos = pos + 1;
    return;
found:
    const std::string_view content = t_.substr(pos + 1, g - pos - 1);
    p_.pos = g + 1;
    // A "://" anywhere, or an at sign with no space in the content, makes a link whose label and
    // url are both the content as written, with no scheme added. Other content becomes Html.
    const bool address = content.find("://") != std::string_view::npos ||
                         (content.find('@') != std::string_view::npos && content.find(' ') == std::string_view::npos);
    if (address) {
        std::vector<Inline> children;
        children.push_back(Inline{Text{std::string(content)}});
        push(Link{LinkData{std::move(children), std::string(content), std::nullopt}}, pos, g + 1);
    } else {
        std::string html;
        html.reserve(content.size() + 2);
        html.push_back('<');
        html.append(content);
        html.push_back('>');
        push(Html{std::move(html)}, pos, g + 1);
    }
}

// Reads [[target]] or [[target|label]] within one line: [[Home|start]] links to "wiki:Home" with
// the text "start". On false, nothing has been pushed or moved, so bracket can still try an
// ordinary link.
bool Scanner::wiki_link() {
    const std::size_t pos = p_.pos;
    std::size_t k = pos + 2;
    for (;; ++k) {
        if (k >= n_ || t_[k] == '\n' || t_[k] == '[') return false;
        if (t_[k] == ']') {
            if (k + 1 < n_ && t_[k + 1] == ']') break;
            return false;
        }
    }
    const std::string_view content = t_.substr(pos + 2, k - (pos + 2));
    const std::size_t bar = content.find('|');
    const std::string_view target = detail::trim(content.substr(0, bar));
    std::string_view label = bar == std::string_view::npos ? target : detail::trim(content.substr(bar + 1));
    if (target.empty()) return false;
    if (label.empty()) label = target;
    std::vector<Inline> children;
    children.push_back(Inline{Text{std::string(label)}});
    std::string url = "wiki:";
    url.append(target);
    push(Link{LinkData{std::move(children), std::move(url), std::nullopt}}, pos, k + 2);
    p_.pos = k + 2;
    return true;
}

void Scanner::bracket() {
    const std::size_t pos = p_.pos;
    flush();
    if (pos + 1 < n_ && t_[pos + 1] == '[' && wiki_link()) return;
    // link scans its label as nested content, so the depth limit applies; a wiki link's label is
    // plain text and needs no limit.
    if (p_.depth < kMaxDepth) {
        if (auto data = link()) {
            push(Link{std::move(*data)}, pos, p_.pos);
            return;
        }
    }
    take(pos, pos + 1);
    p_.pos = pos + 1;
}

void Scanner::image() {
    const std::size_t start = p_.pos;
    flush();
    p_.pos = start + 1;
    if (auto data = link()) {
        push(Image{std::move(*data)}, start, p_.pos);
        return;
    }
    // A failed link leaves the position on the bracket. It goes back to the exclamation mark
    // before take, which records the start of the pending text from it.
    p_.pos = start;
    take(start, start + 1);
    p_.pos = start + 1;
}

// Matching closers of every bracket and parenthesis in one pass. A backslash skips the next
// byte exactly as the direct searches do: every search starts right after "[" or "(", so it
// meets backslash runs at their start, as this pass does.
void Scanner::build_matches() {
    // Each closer pairs with the latest open bracket of its kind, which gives the same result as
    // counting depth. In "[a[b]" the closer at 4 pairs with 2, and the bracket at 0 keeps kNone.
    ScanMemo& m = memo();
    m.bracket_close.assign(n_, kNone);
    m.paren_close.assign(n_, kNone);
    std::vector<std::uint32_t> brackets, parens;
    for (std::size_t i = 0; i < n_; ++i) {
        switch (t_[i]) {
            case '\\': ++i; break;
            case '[': brackets.push_back(static_cast<std::uint32_t>(i)); break;
            case ']':
                if (!brackets.empty()) {
                    m.bracket_close[brackets.back()] = static_cast<std::uint32_t>(i);
                    brackets.pop_back();
                }
                break;
            case '(': parens.push_back(static_cast<std::uint32_t>(i)); break;
            case ')':
                if (!parens.empty()) {
                    m.paren_close[parens.back()] = static_cast<std::uint32_t>(i);
                    parens.pop_back();
                }
                break;
            default: break;
        }
    }
    m.have_matches = true;
}

// Expects p_.pos on "[" and moves it on success alone. In "[a](u 't')" the bracket closes at 2 and
// the parenthesis at 9; the children come from "a", the url is "u" and the title "t".
std::optional<LinkData> Scanner::link() {
    const std::size_t pos = p_.pos;
    std::size_t k = SIZE_MAX, e = SIZE_MAX;
    const auto closing = [&](std::size_t open, char o, char c) -> std::size_t {
        if (p_.memo && p_.memo->have_matches) {
            const auto& tab = o == '[' ? p_.memo->bracket_close : p_.memo->paren_close;
            return tab[open] == kNone ? SIZE_MAX : tab[open];
        }
        std::size_t depth = 0;
        for (std::size_t i = open + 1; i < n_; ++i) {
            const char ch = t_[i];
            if (ch == '\\') {
                ++i;
            } else if (ch == o) {
                ++depth;
            } else if (ch == c) {
                if (depth == 0) return i;
                --depth;
            }
        }
        return SIZE_MAX;
    };
    k = closing(pos, '[', ']');
    if (k != SIZE_MAX && k + 1 < n_ && t_[k + 1] == '(') e = closing(k + 1, '(', ')');
    if (e == SIZE_MAX) {
        // Later attempts look their closers up instead of searching again.
        if (!(p_.memo && p_.memo->have_matches)) build_matches();
        return std::nullopt;
    }
    LinkData data;
    data.children = nested(t_.substr(pos + 1, k - pos - 1));
    const std::string_view dest = detail::trim(t_.substr(k + 2, e - (k + 2)));
    std::string_view rest;
    // A destination in angle brackets may contain spaces; otherwise it ends at the first space or
    // tab. An empty one gives an empty url and no title.
    const std::size_t gt = dest.find('>');
    if (!dest.empty() && dest[0] == '<' && gt != std::string_view::npos) {
        data.url = std::string(dest.substr(1, gt - 1));
        rest = dest.substr(gt + 1);
    } else {
        const std::size_t sp = dest.find_first_of(" \t");
        data.url = std::string(dest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : dest.substr(sp);
    }
    data.title = parse_link_title(rest);
    p_.pos = e + 1;
    return data;
}

}  // namespace

std::vector<SpannedInline> parse_inline(InlineParser& parser) { return Scanner(parser).run(); }

// link relies on the position being on "[", so that is tested before the call.
std::optional<LinkData> parse_link(InlineParser& parser) {
    if (parser.pos >= parser.text.size() || parser.text[parser.pos] != '[') return std::nullopt;
    return Scanner(parser).link();
}

// Reads up to the first matching closer; a backslash has no effect and text after the closer is
// ignored. An empty pair of quotes gives an empty title, which differs from none.
std::optional<std::string> parse_link_title(std::string_view rest) {
    const std::string_view r = detail::trim(rest);
    if (r.empty()) return std::nullopt;
    char close = 0;
    switch (r[0]) {
        case '"': close = '"'; break;
        case '\'': close = '\''; break;
        case '(': close = ')'; break;
        default: return std::nullopt;
    }
    const std::size_t end = r.find(close, 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(r.substr(1, end - 1));
}

std::vector<SpannedInline> parse_spanned(std::string_view text) {
    InlineParser parser(text);
    return parse_inline(parser);
}

// With nodes passed in, the scanner writes there without ranges, and the list that run returns is
// empty.
std::vector<Inline> parse(std::string_view text) {
    InlineParser parser(text);
    std::vector<Inline> nodes;
    Scanner(parser, &nodes).run();
    return nodes;
}

}  // namespace md_parser::inline_
