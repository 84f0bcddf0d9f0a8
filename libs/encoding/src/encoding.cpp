/*
 * Writes bytes and text as hex, base64url and percent-encoded text, reads the last two back, and
 * takes apart URLs, query strings and file extensions. Trimming, splitting, lower-casing and the
 * URL test walk their text with next_code_point, so they agree on where characters begin and treat
 * a broken byte as a unit of its own. Percent-decoding collects raw bytes first and checks them as
 * UTF-8 at the end. parse_query decodes names and values that way and falls back to the raw text
 * when decoding fails.
 */
#include "encoding/encoding.hpp"

#include <utf8proc.h>

#include "encoding/utf8.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace encoding {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Sizes the result once and writes by index: byte i fills places 2i and 2i + 1, high half first,
// so 0xAB gives "ab". With n = 0 the pointer is not read, so the null data pointer of an empty
// view does no harm.
std::string hex_of(const unsigned char* p, std::size_t n) {
    std::string out;
    out.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kLowerHex[p[i] >> 4];
        out[2 * i + 1] = kLowerHex[p[i] & 0x0f];
    }
    return out;
}

// Gives 0 to 15, or -1 for a byte that is no hex digit; the caller must test the sign before it
// shifts the value.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The first UTF-8 fault of `s`, in the decoder's error form.
std::optional<url::DecodeError> utf8_fault(std::string_view s) {
    auto f = utf8::check(s);
    if (!f) return std::nullopt;
    if (f->incomplete()) return url::DecodeError::incomplete_utf8(f->valid_up_to);
    return url::DecodeError::invalid_utf8(f->error_len, f->valid_up_to);
}

// One code point of `s` at byte `i`: the code point (or -1 for an invalid byte) and its length.
std::pair<utf8proc_int32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
    utf8proc_int32_t cp = -1;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Nothing valid starts at this byte. Answering with length 1 rather than 0 keeps the loops
    // over this function moving and lets them pick up again at the next byte.
    if (len <= 0) return {-1, 1};
    return {cp, static_cast<std::size_t>(len)};
}

// The Unicode White_Space property: the separators (Zs, Zl, Zp) and the controls
// TAB, LF, VT, FF, CR and NEL.
bool is_white_space(utf8proc_int32_t cp) {
    if (cp < 0) return false;
    // These controls have the category Cc, not a separator category, so the lookup below would
    // miss them.
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
    auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// One forward pass: start is fixed at the first character that is not white space, and end moves
// past each later one. For " a b " start is 1 and end is 4, which gives "a b". Broken bytes count
// as text and are kept. The result is a view into s, or an empty view when nothing but white space
// is found.
std::string_view trim_ws(std::string_view s) {
    std::size_t start = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = next_code_point(s, i);
        if (!is_white_space(cp)) {
            if (start == std::string_view::npos) start = i;
            end = i + len;
        }
        i += len;
    }
    if (start == std::string_view::npos) return {};
    return s.substr(start, end - start);
}

bool has_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = next_code_point(s, i);
        if (is_white_space(cp)) return true;
        i += len;
    }
    return false;
}

// Full Unicode lower-casing of a code point sequence. U+0130 is the one code point whose
// lower case is two code points; the final-sigma rule is left out because it cannot turn
// a text into one of the ASCII names looked up here.
std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = next_code_point(s, i);
        // A broken byte is copied as it is, so it stays in the text and keeps it from matching an
        // ASCII name.
        if (cp < 0) {
            out.append(s.substr(i, len));
        } else if (cp == 0x130) {
            // The two bytes after "i" are U+0307, the combining dot above.
            out.append("i\xCC\x87");
        } else {
            utf8proc_uint8_t buf[4];
            auto n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
        i += len;
    }
    return out;
}

struct MimeEntry {
    std::string_view ext;
    std::string_view type;
};

// Extensions must stand here in lower case and without the dot, because the lookup compares them
// byte for byte with lower-cased text. The first match wins, so a second row for the same
// extension would have no effect.
constexpr MimeEntry kMimeTypes[] = {
    {"c", "text/plain"},
    {"md", "text/plain"},
    {"rs", "text/plain"},
    {"py", "text/plain"},
    {"go", "text/plain"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"zig", "text/plain"},
    {"typ", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"cjs", "application/javascript"},
    {"json", "application/json"},
    {"manifest", "application/json"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"vtt", "text/vtt"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"mp4", "video/mp4"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
};

// The two public encoders differ only in what they write for a space, so that text is passed in.
// The reserve is a lower bound: an escaped byte takes three places, and the string grows as
// needed.
std::string encode_bytes(std::string_view text, std::string_view space) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte above 0x7F would be negative, and c >> 4 would then be a
        // negative index into the digit table.
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.append(space);
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[c >> 4]);
            out.push_back(kUpperHex[c & 0x0f]);
        }
    }
    return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) { return hex_of(bytes.data(), bytes.size()); }

std::string hex_encode(std::span<const std::byte> bytes) {
    return hex_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string hex_encode(std::string_view bytes) {
    return hex_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

namespace {
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kB64Url: the offsets 0, 26, 52, 62 and 63 must follow the order of that table.
// The "+" and "/" of ordinary Base64 give -1.
int b64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

std::string b64url_of(const unsigned char* p, std::size_t n) {
    std::string out;
    // The exact length without padding, which is n * 4 / 3 rounded up: 1, 2 and 3 bytes give 2, 3
    // and 4 letters.
    out.reserve((n * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes make 24 bits, cut into four groups of six from the top. "foo" is 0x666F6F,
        // whose groups are 25, 38, 61 and 47, or "Zm9v".
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
        out += kB64Url[v & 63];
    }
    if (n - i == 1) {
        // One byte left: its 8 bits need two letters, and the low four bits of the second are
        // zero. "f" gives 25 and 32, or "Zg".
        const std::uint32_t v = std::uint32_t(p[i]) << 16;
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
    } else if (n - i == 2) {
        // Two bytes left: 16 bits need three letters, the last with two zero bits at its end.
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
    }
    return out;
}
}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return b64url_of(bytes.data(), bytes.size()); }

std::string base64url_encode(std::string_view bytes) {
    return b64url_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
    // A lone letter after the full groups of four carries only 6 bits, too few for a byte, so no
    // encoder output has this length.
    if (text.size() % 4 == 1) return std::unexpected(std::string("invalid base64url length"));
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = b64url_value(text[i]);
        if (v < 0) return std::unexpected(fmt::format("invalid base64url character at index {}", i));
        // acc is not cleared between bytes; old bits fall off the top of the unsigned value. Only
        // the low bits places still wait to be written, at most 12 of them at this point, so they
        // are not lost.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Two trailing letters leave 4 unused bits and three leave 2; the encoder writes them as zero.
    // "Zh" ends in 100001, whose low four bits are 0001, so it is refused, while "Zg" is the one
    // text for "f".
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("invalid base64url padding bits"));
    return out;
}

std::string_view mime_type_for_path(std::string_view path) {
    auto dot = path.rfind('.');
    // Directories are not split off, so "dir.old/readme" gives "old/readme", which matches no row.
    // Without a dot the whole path is looked up, and "json" is found.
    std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    auto lower = to_lower(ext);
    for (const auto& e : kMimeTypes)
        if (e.ext == lower) return e.type;
    return "application/octet-stream";
}

std::string_view trim_white_space(std::string_view s) { return trim_ws(s); }

// start is npos between words and the first byte of the current word otherwise, so runs of white
// space add nothing. The words are views into s and are valid only as long as its characters are.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, len] = next_code_point(s, i);
        if (is_white_space(cp)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    // A word that runs to the end of the text has no white space after it to close it in the loop.
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

namespace url {

std::string DecodeError::message() const {
    switch (kind_) {
        case Kind::InvalidPercent:
            return "Invalid percent encoding";
        case Kind::InvalidUtf8:
            return utf8::Fault{valid_up_to_, error_len_}.message();
        case Kind::IncompleteUtf8:
            // A length of 0 makes Fault choose the "incomplete" wording.
            return utf8::Fault{valid_up_to_, 0}.message();
    }
    return {};
}

// Works in two stages, because one character may be spread over several escapes: "%C3%A9" is valid
// only as a pair. A bad escape anywhere is therefore reported before a UTF-8 fault, even one that
// stands earlier in the text.
std::expected<std::string, DecodeError> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%41" passes with 2 < 3, while "%4" stops here
            // with 2 >= 2.
            if (i + 2 >= text.size()) return std::unexpected(DecodeError::invalid_percent());
            int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
            int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
            if (hi < 0 || lo < 0) return std::unexpected(DecodeError::invalid_percent());
            out.push_back(static_cast<char>((hi << 4) | lo));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    if (auto fault = utf8_fault(out)) return std::unexpected(*fault);
    return out;
}

std::string form_encode(std::string_view text) { return encode_bytes(text, "+"); }

std::string percent_encode(std::string_view text) { return encode_bytes(text, "%20"); }

bool is_url(std::string_view text) {
    auto t = trim_ws(text);
    auto sep = t.find("://");
    if (sep == std::string_view::npos) return false;
    auto scheme = t.substr(0, sep);
    if (scheme.empty() || !is_ascii_letter(static_cast<unsigned char>(scheme[0]))) return false;
    for (char ch : scheme) {
        auto c = static_cast<unsigned char>(ch);
        if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    }
    auto rest = t.substr(sep + 3);
    return !rest.empty() && !has_white_space(rest);
}

bool is_valid_url(std::string_view text) { return is_url(text); }

QueryMap parse_query(std::string_view query) {
    QueryMap map;
    std::size_t start = 0;
    // start may equal the size, after a trailing "&" or for an empty query. substr still allows
    // that position and gives an empty piece, which has no "=" and is skipped.
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos) {
            // Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or
            // value: "c=x%3Dy" gives "x=y". Only the first "=" separates, so "a=b=c" gives "b=c".
            auto raw_name = piece.substr(0, eq);
            auto raw_value = piece.substr(eq + 1);
            auto name = decode(raw_name);
            auto value = decode(raw_value);
            // Name and value fall back separately: a value that does not decode leaves the decoded
            // name in use.
            map.insert_or_assign(name ? std::move(*name) : std::string(raw_name),
                                 value ? std::move(*value) : std::string(raw_value));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return map;
}

}  // namespace url
}  // namespace encoding
