/*
 * Parses a multipart/form-data body into named fields and builds the 401 answer for Basic
 * authentication. The parser takes the boundary from the content type, cuts the whole body into
 * parts, and then reads the parts one after another into the result map. While it works, parts,
 * header values and parameters are views into the caller's body; what ends up in a field is
 * copied. The first error ends the parse and no partial form is returned.
 */
#include "httplib/formdata.hpp"

#include <vector>

#include <fmt/format.h>

#include "httplib/request.hpp"

namespace httplib {

namespace formdata {

std::string FormDataError::message() const {
    switch (kind_) {
        case Kind::NotMultipart: return "content type is not multipart/form-data";
        case Kind::MissingBoundary: return "missing boundary parameter in Content-Type";
        case Kind::StartBoundaryNotFound: return "starting boundary not found in body";
        case Kind::EndBoundaryNotFound: return "ending boundary not found in body";
        case Kind::InvalidPartHeaders: return "part headers missing or invalid";
        case Kind::InvalidUtf8: return fmt::format("invalid UTF-8 in form data: {}", detail_);
        case Kind::MissingContentDisposition: return "missing Content-Disposition header in part";
        case Kind::NotFormData: return "Content-Disposition is not form-data";
        case Kind::InvalidHeaderFormat: return fmt::format("invalid header format: {}", detail_);
    }
    return {};
}

namespace {

constexpr std::string_view kCrlf = "\r\n";

// Every occurrence of any of `chars` removed from both ends.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
    // When nothing but `chars` is found, the result is empty; past this check a last kept
    // character must exist, so the length below cannot wrap.
    auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string_view unquote(std::string_view s) { return trim_chars(s, "\""); }

// Calls `f` with each piece of `s` between separators (every piece, empty ones too).
template <typename F>
bool each_piece(std::string_view s, std::string_view sep, F&& f) {
    // Splitting "a;;b" at ";" passes "a", "" and "b". The callback returns false to stop early,
    // and that false is handed back to the caller.
    for (;;) {
        auto at = s.find(sep);
        if (!f(s.substr(0, at))) return false;
        if (at == std::string_view::npos) return true;
        s.remove_prefix(at + sep.size());
    }
}

using PartHeader = std::pair<std::string, std::string_view>;

// Reads one part, the bytes between two delimiters, and adds at most one field to `out`. Headers
// end at the first empty line and the content follows it.
std::expected<void, FormDataError> read_part(std::string_view part, FormFields& out) {
    auto blank = part.find("\r\n\r\n");
    if (part.size() < 4 || blank == std::string_view::npos)
        return std::unexpected(FormDataError(FormDataError::Kind::InvalidPartHeaders));
    std::string_view head = part.substr(0, blank);
    std::string_view content = part.substr(blank + 4);

    // Only the headers are checked at this point, since a file's content may be arbitrary bytes.
    if (auto e = utf8_error(head)) return std::unexpected(FormDataError(FormDataError::Kind::InvalidUtf8, *e));
    std::vector<PartHeader> headers;
    // Carries an error out of the callbacks below, whose own return value can only say stop or go
    // on.
    std::optional<FormDataError> bad;
    each_piece(head, kCrlf, [&](std::string_view line) {
        // The part starts with the line break that ended its delimiter line, so the first piece is
        // normally empty.
        if (line.empty()) return true;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            bad.emplace(FormDataError::Kind::InvalidHeaderFormat, std::string(line));
            return false;
        }
        // Names are stored in lower case because `find` compares exactly; a lookup must pass a
        // lower-case name.
        headers.emplace_back(to_lower_ascii(trim_ws(line.substr(0, colon))), trim_ws(line.substr(colon + 1)));
        return true;
    });
    if (bad) return std::unexpected(std::move(*bad));
    auto find = [&](std::string_view name) -> std::optional<std::string_view> {
        // For a repeated header the first one wins.
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::nullopt;
    };

    auto disposition = find("content-disposition");
    if (!disposition) return std::unexpected(FormDataError(FormDataError::Kind::MissingContentDisposition));
    bool first = true;
    std::map<std::string_view, std::string_view> params;
    each_piece(*disposition, ";", [&](std::string_view piece) {
        // The first piece is the disposition type; the pieces after it are key=value parameters.
        if (first) {
            first = false;
            if (trim_ws(piece) != "form-data") {
                bad.emplace(FormDataError::Kind::NotFormData);
                return false;
            }
            return true;
        }
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            bad.emplace(FormDataError::Kind::InvalidHeaderFormat, std::string(piece));
            return false;
        }
        // A repeated parameter overwrites the earlier value. Quotes stay on here and come off
        // where the value is used.
        params[trim_ws(piece.substr(0, eq))] = trim_ws(piece.substr(eq + 1));
        return true;
    });
    if (bad) return std::unexpected(std::move(*bad));

    auto name = params.find("name");
    // A part without a name is skipped without an error, and parsing goes on with the next part.
    if (name == params.end()) return {};  // not a field
    std::string field(unquote(name->second));

    // The mere presence of a filename parameter, even an empty one, makes this a file rather than
    // text.
    if (auto filename = params.find("filename"); filename != params.end()) {
        FormField::File file;
        file.filename = std::string(unquote(filename->second));
        if (auto ct = find("content-type")) file.content_type = std::string(*ct);
        // The line break before the next delimiter belongs to the delimiter.
        if (content.ends_with(kCrlf)) content.remove_suffix(kCrlf.size());
        // One line break at most has been removed, so a file that itself ends in a line break
        // keeps it. Text below loses all its trailing line breaks.
        file.data = std::string(content);
        // A field name that occurs again replaces the earlier field, so the last part with that
        // name counts.
        out.insert_or_assign(std::move(field), FormField{std::move(file)});
        return {};
    }
    // Text must be valid UTF-8, unlike file content, which was stored above without this check.
    if (auto e = utf8_error(content)) return std::unexpected(FormDataError(FormDataError::Kind::InvalidUtf8, *e));
    while (content.ends_with(kCrlf)) content.remove_suffix(kCrlf.size());
    out.insert_or_assign(std::move(field), FormField{FormField::Text{std::string(content)}});
    return {};
}

}  // namespace

std::expected<FormFields, FormDataError> parse_multipart_form(std::string_view content_type, std::string_view body) {
    using K = FormDataError::Kind;
    if (!content_type.starts_with("multipart/form-data")) return std::unexpected(FormDataError(K::NotMultipart));
    constexpr std::string_view kKey = "boundary=";
    auto at = content_type.find(kKey);
    if (at == std::string_view::npos) return std::unexpected(FormDataError(K::MissingBoundary));
    std::string delimiter = "--";
    // For `multipart/form-data; boundary="xyz"` the delimiter becomes `--xyz`.
    delimiter += trim_chars(content_type.substr(at + kKey.size()), " \"");

    // Anything before the first delimiter is skipped as preamble.
    auto start = body.find(delimiter);
    if (start == std::string_view::npos) return std::unexpected(FormDataError(K::StartBoundaryNotFound));
    // Split first: a body without its closing delimiter is refused whatever its parts hold.
    std::vector<std::string_view> parts;
    std::size_t pos = start + delimiter.size();
    for (;;) {
        auto next = body.find(delimiter, pos);
        if (next == std::string_view::npos) return std::unexpected(FormDataError(K::EndBoundaryNotFound));
        // Two delimiters in direct succession enclose nothing and add no part.
        if (next > pos) parts.push_back(body.substr(pos, next - pos));
        pos = next + delimiter.size();
        // `pos` is at most body.size(), for which substr gives an empty view rather than throwing.
        if (body.substr(pos).starts_with("--")) break;  // the closing delimiter; the epilogue is ignored
    }

    FormFields out;
    for (auto part : parts)
        if (auto r = read_part(part, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace formdata

Response basic_auth_challenge(std::string_view realm) {
    Response r;
    r.status = Status{401, "Unauthorized"};
    r.headers.emplace_back("Content-Type", "text/plain");
    // The charset parameter asks the client to encode user name and password as UTF-8.
    r.headers.emplace_back("WWW-Authenticate", fmt::format("Basic realm=\"{}\", charset=\"UTF-8\"", realm));
    r.body = ResponseBody::bytes("Unauthorized");
    return r;
}

}  // namespace httplib
