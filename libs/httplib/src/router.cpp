/*
 * Registers route patterns and dispatches HTTP requests to their handlers. Patterns are checked
 * and cut into typed segments once, in add_route, so that matching compares segment by segment
 * instead of parsing patterns again. A request path passes through the same splitter, is
 * percent-decoded piece by piece, and is then tested against the whole route list, with
 * compare_specificity choosing among the routes that fit. When none fits, the outcome is a 405,
 * the fallback or a 404, in that order. Separately, route_label reduces a raw path to a short
 * label with variable-looking pieces masked, without consulting the route table.
 */
#include "httplib/router.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "httplib/head_parser.hpp"

namespace httplib {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for an empty string, so callers that care about emptiness have to test the size themselves.
bool all_of(std::string_view s, bool (*pred)(char)) {
    return std::all_of(s.begin(), s.end(), pred);
}

// Checks the 8-4-4-4-12 layout: 32 hex digits plus dashes at offsets 8, 13, 18 and 23 make 36
// characters. Version and variant digits are not examined.
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

// Splits the text after the leading "/" at every "/", keeping empty pieces.
std::vector<std::string_view> split_segments(std::string_view path) {
    // The pieces are views into path, so they must not outlive its buffer. Path must not be empty,
    // because substr(1) would throw; both callers check for the leading "/" first.
    std::vector<std::string_view> out;
    // The root path yields no pieces, whereas "/a/" yields "a" and "". That trailing empty piece
    // is what keeps "/a" and "/a/" distinct as routes.
    if (path == "/") return out;
    std::string_view rest = path.substr(1);
    for (;;) {
        auto s = rest.find('/');
        out.push_back(rest.substr(0, s));
        if (s == std::string_view::npos) break;
        rest.remove_prefix(s + 1);
    }
    return out;
}

bool valid_param_name(std::string_view n) {
    if (n.empty()) return false;
    char c = n.front();
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return std::all_of(n.begin() + 1, n.end(), [](char ch) { return ch == '_' || is_alnum(ch); });
}

Response plain(std::uint16_t code, std::string_view reason, std::string body) {
    return Response::text(Status{code, std::string(reason)}, std::move(body));
}

// Negative when a is less specific than b, positive when more.
int compare_specificity(const std::vector<Router::Segment>& a, const std::vector<Router::Segment>& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int sa = static_cast<int>(a[i].kind), sb = static_cast<int>(b[i].kind);
        if (sa != sb) return sa - sb;
    }
    if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
    return 0;
}

}  // namespace

// Keeps short alphanumeric words and replaces the rest with a placeholder. "posts" and "cafe"
// stay, "123" becomes "*id", "deadbeef" becomes "*token" and "user-profile" becomes "*slug". A
// kept word is returned as a view into p, so the result can depend on the caller's buffer.
std::string_view router::classify_path_piece(std::string_view p) {
    if (p.size() >= 1 && p.size() <= 24 && all_of(p, is_alnum)) {
        // Digits are tested before hex because every digit is also a hex character; swapped,
        // "12345678" would come out as "*token".
        if (all_of(p, is_digit)) return "*id";
        if (p.size() >= 8 && all_of(p, is_hex)) return "*token";
        return p;
    }
    // Reached by pieces that are longer than 24 characters, contain other characters, or are
    // empty. An empty piece would give "*id", but route_label drops those beforehand.
    if (all_of(p, is_digit)) return "*id";
    if (is_uuid(p)) return "*uuid";
    if (p.size() >= 8 && all_of(p, is_hex)) return "*token";
    return "*slug";
}

std::expected<std::string_view, RouteParams::MissingParam> RouteParams::get(std::string_view name) const {
    if (auto v = find(name)) return *v;
    return std::unexpected(MissingParam(std::string(name)));
}

// Scans linearly and returns a view into the stored value, which stays valid only while items is
// left unchanged.
std::optional<std::string_view> RouteParams::find(std::string_view name) const {
    for (const auto& [k, v] : items)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

Response missing_param_response(RouteParams::MissingParam error) {
    return plain(400, "Bad Request", error.message());
}

std::string RouterError::message() const {
    switch (kind_) {
        case Kind::InvalidMethod: return fmt::format("invalid HTTP method '{}'", a_);
        case Kind::InvalidPattern: return fmt::format("invalid route pattern '{}': {}", a_, b_);
        case Kind::Conflict: return fmt::format("conflicting {} routes '{}' and '{}'", a_, b_, c_);
        case Kind::MultipleFallbacks: return "router has multiple fallbacks";
    }
    // Reached only if kind_ holds none of the listed values. Without a default label, compilers
    // can warn when an enumerator is added but not handled.
    return {};
}

std::expected<void, RouterError> Router::add_route(std::string_view method, std::string_view pattern,
                                                   RouteHandlerPtr handler, RouteOptions options) {
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
            return is_tchar(static_cast<unsigned char>(c));
        }))
        return std::unexpected(RouterError::invalid_method(std::string(method)));
    // Methods are stored in upper case, and match compares them exactly, so a route added as "get"
    // serves requests whose method is "GET".
    std::string upper(method);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);

    auto bad = [&](std::string reason) {
        return std::unexpected(RouterError::invalid_pattern(std::string(pattern), std::move(reason)));
    };
    if (pattern.size() > router::kMaxPathBytes) return bad("route exceeds maximum length");
    if (pattern.empty() || pattern.front() != '/') return bad("route must start with '/'");
    if (pattern.find_first_of("?#") != std::string_view::npos) return bad("route path cannot contain a query or fragment");
    auto pieces = split_segments(pattern);
    if (pieces.size() > router::kMaxSegments) return bad("too many path segments");

    std::vector<Segment> segments;
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        if (piece.empty()) {
            // An empty literal matches only an empty request segment, as in the trailing slash of
            // "/a/".
            segments.push_back({Segment::Kind::Literal, {}});
            continue;
        }
        if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
            std::string_view inner = piece.substr(1, piece.size() - 2);
            bool catch_all = !inner.empty() && inner.front() == '*';
            std::string_view name = catch_all ? inner.substr(1) : inner;
            // Also rejects "{}" and "{*}", whose names are empty.
            if (!valid_param_name(name)) return bad("invalid route parameter name");
            // Matching relies on this: match looks only at the last segment to decide whether a
            // route has a catch-all.
            if (catch_all && i + 1 != pieces.size()) return bad("catch-all parameter must be last");
            if (std::find(names.begin(), names.end(), name) != names.end())
                return bad(fmt::format("duplicate parameter '{}'", name));
            names.push_back(name);
            if (names.size() > router::kMaxParams) return bad("too many route parameters");
            segments.push_back({catch_all ? Segment::Kind::CatchAll : Segment::Kind::Param, std::string(name)});
            continue;
        }
        if (piece.find_first_of("{}") != std::string_view::npos)
            return bad("parameters must occupy a complete path segment");
        segments.push_back({Segment::Kind::Literal, std::string(piece)});
    }

    // Parameter names are ignored here, so "/users/{id}" and "/users/{name}" conflict under one
    // method. Consequently two different routes of the same method that both match a path cannot
    // tie in compare_specificity.
    for (const auto& r : routes_) {
        if (r.method != upper || r.segments.size() != segments.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < segments.size(); ++i) {
            same = r.segments[i].kind == segments[i].kind &&
                   (segments[i].kind != Segment::Kind::Literal || r.segments[i].text == segments[i].text);
        }
        if (same) return std::unexpected(RouterError::conflict(upper, r.pattern, std::string(pattern)));
    }

    routes_.push_back(
        Route{std::move(upper), std::string(pattern), std::move(segments), std::move(handler), std::move(options)});
    return {};
}

// Re-adds each route through add_route, so conflicts between the two routers are caught. An error
// stops midway, with the earlier routes already added to this router.
std::expected<Router, RouterError> Router::merge(Router other) && {
    for (auto& r : other.routes_)
        if (auto a = add_route(r.method, r.pattern, r.handler, r.options); !a) return std::unexpected(a.error());
    if (other.fallback_) {
        if (fallback_) return std::unexpected(RouterError::multiple_fallbacks());
        fallback_ = std::move(other.fallback_);
    }
    return std::move(*this);
}

std::expected<void, RouterError> Router::set_fallback(RouteHandlerPtr handler) {
    if (fallback_) return std::unexpected(RouterError::multiple_fallbacks());
    fallback_ = std::move(handler);
    return {};
}

// Works on one segment after splitting, so a decoded byte can never create a new segment boundary.
std::expected<std::string, std::string> decode_path_segment(std::string_view seg) {
    if (seg.find('%') == std::string_view::npos) {
        if (utf8_error(seg)) return std::unexpected(std::string("request path is not valid UTF-8"));
        return std::string(seg);
    }
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    };
    std::string out;
    out.reserve(seg.size());
    for (std::size_t i = 0; i < seg.size(); ++i) {
        if (seg[i] != '%') {
            out += seg[i];
            continue;
        }
        // Both hex digits must lie inside the segment: "%4" has size 2 and fails since 0 + 2 >= 2,
        // while "%41" passes and gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= seg.size() || !is_hex(seg[i + 1]) || !is_hex(seg[i + 2]))
            return std::unexpected(std::string("invalid percent encoding in request path"));
        char b = static_cast<char>(hexval(seg[i + 1]) * 16 + hexval(seg[i + 2]));
        if (b == '\0' || b == '/' || b == '\\')
            return std::unexpected(std::string("encoded path separator or NUL is not allowed"));
        out += b;
        i += 2;
    }
    // Validated after decoding because one character may be spread over several escapes, as in
    // "%C3%A9".
    if (utf8_error(out)) return std::unexpected(std::string("request path is not valid UTF-8"));
    return out;
}

namespace {

// The decoded segments of a request path, or the 400 answer's text.
std::expected<std::vector<std::string>, std::string> request_segments(std::string_view path) {
    if (path.size() > router::kMaxPathBytes) return std::unexpected(std::string("request path exceeds maximum length"));
    if (path.empty() || path.front() != '/') return std::unexpected(std::string("request path must start with '/'"));
    if (path.find_first_of("?#") != std::string::npos)
        return std::unexpected(std::string("request path contains an unexpected query or fragment"));
    auto raw = split_segments(path);
    if (raw.size() > router::kMaxSegments) return std::unexpected(std::string("request path has too many segments"));
    std::vector<std::string> segs;
    segs.reserve(raw.size());
    for (auto s : raw) {
        // Splitting came first, on the raw text; decoding before that would turn an encoded "/"
        // into a separator instead of an error.
        auto d = decode_path_segment(s);
        if (!d) return std::unexpected(std::move(d.error()));
        segs.push_back(std::move(*d));
    }
    return segs;
}

}  // namespace

// Tests every route and returns a pointer into routes_, or null. Either output pointer may be
// null; without best_params no parameter strings are built. Literals are compared with decoded
// request text.
const Router::Route* Router::match(const std::vector<std::string>& segs, std::string_view method,
                                   RouteParams* best_params, std::set<std::string_view>* allowed) const {
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        const std::size_t n = r.segments.size(), m = segs.size();
        bool catch_all = n > 0 && r.segments.back().kind == Segment::Kind::CatchAll;
        // A catch-all may take zero segments: "/files/{*p}" has n = 2 and accepts "/files" with m
        // = 1, leaving p empty. Other routes need equal counts. This check also keeps segs[i] in
        // range below.
        if (catch_all ? m + 1 < n : m != n) continue;
        RouteParams params;
        bool ok = true;
        for (std::size_t i = 0; ok && i < n; ++i) {
            const auto& sg = r.segments[i];
            switch (sg.kind) {
                case Segment::Kind::Literal: ok = sg.text == segs[i]; break;
                case Segment::Kind::Param:
                    if (best_params) params.items.emplace_back(sg.text, segs[i]);
                    break;
                case Segment::Kind::CatchAll: {
                    if (!best_params) break;
                    std::string rest;
                    for (std::size_t k = i; k < m; ++k) {
                        // Segments are rejoined with "/", so "/files/a/b" gives p the value "a/b".
                        if (k > i) rest += '/';
                        rest += segs[k];
                    }
                    params.items.emplace_back(sg.text, std::move(rest));
                    break;
                }
            }
        }
        if (!ok) continue;
        // The method is checked only after the path has matched, so allowed collects just the
        // methods that this path supports.
        if (r.method != method) {
            if (allowed) allowed->insert(r.method);
            continue;
        }
        if (!best || compare_specificity(r.segments, best->segments) > 0) {
            best = &r;
            if (best_params) *best_params = std::move(params);
        }
    }
    return best;
}

// The pointer refers to an element of routes_, so adding a route later can invalidate it. Null
// means either an unacceptable path or no match.
const RouteOptions* Router::options_for(std::string_view method, std::string_view path) const {
    auto segs = request_segments(path);
    if (!segs) return nullptr;
    const Route* r = match(*segs, method, nullptr, nullptr);
    return r ? &r->options : nullptr;
}

HandlerOutcome Router::dispatch_route(const Request& req, Connection& conn) const {
    auto segs = request_segments(req.path);
    if (!segs) return HandlerOutcome(plain(400, "Bad Request", std::move(segs.error())));

    RouteParams best_params;
    // The set removes duplicates and sorts, giving a stable Allow value such as "GET, POST". Its
    // views point at method strings in routes_, which this const call leaves alone.
    std::set<std::string_view> allowed;
    const Route* best = match(*segs, req.method, &best_params, &allowed);
    if (best) return best->handler->handle(req, conn, best_params);
    if (!allowed.empty()) {
        std::string allow;
        for (auto m : allowed) {
            if (!allow.empty()) allow += ", ";
            allow += m;
        }
        Response r = plain(405, "Method Not Allowed", "Method Not Allowed");
        r.headers.emplace_back("Allow", std::move(allow));
        return r;
    }
    // Runs only when no route fits the path under any method; a path that exists under another
    // method has already received the 405.
    if (fallback_) return fallback_->handle(req, conn, RouteParams{});
    return plain(404, "Not Found", "Not Found");
}

std::string route_label(std::string_view path) {
    path = path.substr(0, path.find('?'));
    std::vector<std::string_view> pieces;
    std::string_view rest = path;
    for (;;) {
        auto s = rest.find('/');
        auto p = rest.substr(0, s);
        if (!p.empty()) pieces.push_back(p);
        if (s == std::string_view::npos) break;
        rest.remove_prefix(s + 1);
    }
    if (pieces.empty()) return "/";
    std::string out;
    for (std::size_t i = 0; i < pieces.size() && i < 4; ++i) {
        out += '/';
        if (i == 0) out += pieces[0];
        else if (i == 1 && pieces[0] == "u") out += "*id";
        else out += router::classify_path_piece(pieces[i]);
    }
    if (pieces.size() > 4) out += "/*";
    return out;
}

}  // namespace httplib
