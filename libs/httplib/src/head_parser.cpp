/*
 * Checks and splits the head of an HTTP/1.x request in a single pass from left to right. The
 * request line is read first, then a shared routine reads the field lines up to the empty line,
 * which must be the last thing in the input. The same routine checks a field section that stands
 * alone. Field names and values come back as views into the input, so the caller must keep those
 * bytes alive and unchanged. The first violation stops the parse with a short text.
 */
#include "httplib/head_parser.hpp"

namespace httplib {

// Characters allowed in an HTTP token; methods and field names are built from these. A space or
// colon is not among them, which is how the scans below find the end of a token.
bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

namespace {

// Field-value bytes: HTAB, SP, VCHAR and obs-text; no other control bytes.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Request-target bytes: visible ASCII and obs-text, no spaces or controls.
bool is_target_byte(unsigned char c) { return c > 0x20 && c != 0x7f; }

// Field lines from `pos` up to and including the empty line; `pos` ends after it.
std::expected<void, std::string> parse_field_lines(std::string_view head, std::size_t& pos, std::size_t max_headers,
                                                   std::vector<std::pair<std::string_view, std::string_view>>& out) {
    const std::size_t n = head.size();
    for (;;) {
        // `pos` never passes n, so the subtraction cannot wrap. Two bytes must remain because the
        // next test looks at head[pos + 1].
        if (n - pos < 2) return std::unexpected(std::string("incomplete request head"));
        if (head[pos] == '\r') {
            if (head[pos + 1] != '\n') return std::unexpected(std::string("invalid line ending"));
            pos += 2;
            break;
        }
        if (head[pos] == ' ' || head[pos] == '\t')
            return std::unexpected(std::string("obsolete line folding is not accepted"));
        // Tested after the check for the empty line, so exactly max_headers fields pass and one
        // more is refused.
        if (out.size() >= max_headers) return std::unexpected(std::string("too many headers"));

        std::size_t start = pos;
        while (pos < n && is_tchar(static_cast<unsigned char>(head[pos]))) ++pos;
        // The colon must follow the name directly: "Host : a" is refused, as is a line starting
        // with a colon.
        if (pos == start || pos >= n || head[pos] != ':') return std::unexpected(std::string("invalid header name"));
        std::string_view name = head.substr(start, pos - start);
        ++pos;

        start = pos;
        // Stops at a carriage return. A bare line feed is not a value byte and fails inside the
        // loop, so lines must end in CRLF.
        while (pos < n && head[pos] != '\r') {
            if (!is_value_byte(static_cast<unsigned char>(head[pos])))
                return std::unexpected(std::string("invalid header value"));
            ++pos;
        }
        // The length test comes first and guards the read of head[pos + 1]; it also catches a
        // value that runs to the end of the input.
        if (n - pos < 2 || head[pos + 1] != '\n') return std::unexpected(std::string("invalid line ending"));
        // For "Host: a" the raw value is " a", and the trimming below leaves "a". An empty value
        // is accepted.
        std::string_view value = head.substr(start, pos - start);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        out.emplace_back(name, value);
        pos += 2;
    }
    return {};
}

}  // namespace

bool is_field_value_byte(unsigned char c) { return is_value_byte(c); }

std::expected<void, std::string> check_field_section(std::string_view section) {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::size_t pos = 0;
    // The largest size_t as the limit means that the number of fields is not restricted here.
    if (auto r = parse_field_lines(section, pos, static_cast<std::size_t>(-1), fields); !r) return r;
    if (pos != section.size()) return std::unexpected(std::string("unexpected bytes after field section"));
    return {};
}

// Needs the complete head, including the final empty line, and nothing after it; body bytes must
// be cut off beforehand.
std::expected<RequestHead, std::string> parse_request_head(std::string_view head, std::size_t max_headers) {
    RequestHead out;
    std::size_t pos = 0;
    const std::size_t n = head.size();

    // Request line: method SP target SP HTTP/1.x CRLF
    std::size_t start = pos;
    while (pos < n && is_tchar(static_cast<unsigned char>(head[pos]))) ++pos;
    if (pos == start) return std::unexpected(std::string("invalid method"));
    if (pos >= n || head[pos] != ' ') return std::unexpected(std::string("invalid method"));
    out.method = head.substr(start, pos - start);
    ++pos;

    // Checks just the bytes of the target, not its structure; any non-empty run without spaces or
    // controls passes.
    start = pos;
    while (pos < n && is_target_byte(static_cast<unsigned char>(head[pos]))) ++pos;
    if (pos == start) return std::unexpected(std::string("invalid request target"));
    if (pos >= n || head[pos] != ' ') return std::unexpected(std::string("invalid request target"));
    out.target = head.substr(start, pos - start);
    ++pos;

    constexpr std::string_view kHttp = "HTTP/1.";
    // The extra 1 reserves the minor digit, so reading it below stays in bounds.
    if (n - pos < kHttp.size() + 1 || head.substr(pos, kHttp.size()) != kHttp)
        return std::unexpected(std::string("invalid HTTP version"));
    pos += kHttp.size();
    char minor = head[pos++];
    if (minor != '0' && minor != '1') return std::unexpected(std::string("invalid HTTP version"));
    out.minor_version = minor - '0';
    // Requiring CRLF right after one digit refuses "HTTP/1.10": the digit read is 1 and the next
    // byte is 0.
    if (n - pos < 2 || head[pos] != '\r' || head[pos + 1] != '\n')
        return std::unexpected(std::string("invalid HTTP version"));
    pos += 2;

    if (auto r = parse_field_lines(head, pos, max_headers, out.headers); !r) return std::unexpected(r.error());
    if (pos != n) return std::unexpected(std::string("unexpected bytes after request head"));
    return out;
}

}  // namespace httplib
