/*
 * Turns bytes from a connection into a Request: it finds the end of the head, parses it, works out
 * how the body is framed and then collects the body by declared length or by chunks.
 * parse_buffered_http_request drives these steps in a blocking loop. The steps keep their progress
 * between calls, so each can stop at a partial buffer and go on when more bytes arrive. Body bytes
 * leave `pending` as they are used, and what lies past the body stays there for the next request.
 * Two helpers mask targets and headers.
 */
#include "httplib/request_parser.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "httplib/head_parser.hpp"
#include "httplib/router.hpp"
#include "httplib/server_runtime.hpp"
#include "internal.hpp"

namespace httplib::request_parser {

namespace {

constexpr std::string_view kReadRequest = "failed to read request";
constexpr std::string_view kReadBody = "failed to read body";

// Writes the error's canned answer (if it has one) and hands the error back.
ParseError answered(Connection& conn, ParseError e) {
    if (auto a = e.canned_answer()) server_runtime::write_canned_response(conn, a->first, a->second);
    return e;
}

// Unsigned 64-bit number, optional leading "+", digits of the given base only.
std::optional<std::uint64_t> parse_u64(std::string_view s, int base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // from_chars stops at the first character it can't use and still reports success, so `p` must
    // have reached the end: "12x" is refused, and so is "0x1A" in base 16. A number over 64 bits
    // fails through `ec`.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

ParseError slow_body(const BodyPace& pace) {
    return ParseError::timeout(std::string(kReadBody), fmt::format("body arriving slower than {} bytes per {} ms",
                                                                   pace.min_bytes, pace.window.count()));
}

}  // namespace

// Returns the head's length with its blank line, or 0 while the end is not there; a match is at
// least 4 bytes long, so 0 is free to mean that. `scanned` remembers how much was searched, so a
// head that trickles in is not searched from the start each time. It must go back to 0 if bytes
// are removed from the front of `pending`.
std::size_t find_head_end(std::string_view pending, std::size_t& scanned) {
    if (pending.size() < 4) return 0;
    // Steps back 3 bytes, since the terminator may be split between reads: after 10 bytes that end
    // in CR LF CR, the search resumes at 7 and finds the match once the LF arrives.
    std::size_t from = scanned > 3 ? std::min(scanned, pending.size()) - 3 : 0;
    std::size_t end = pending.find("\r\n\r\n", from);
    if (end != std::string_view::npos) return end + 4;
    scanned = pending.size();
    return 0;
}

// Does one read of at most `max_bytes` onto the end of `pending` and returns how many bytes came;
// the callers here take 0 as a closed connection. A time-out has already been answered on the
// connection when this returns, so the caller must not answer it again. Other failures are only
// returned.
std::expected<std::size_t, ParseError> read_more(Connection& conn, std::string& pending, std::string_view what,
                                                 std::size_t max_bytes) {
    std::size_t old = pending.size();
    pending.resize(old + max_bytes);
    auto r = conn.read_some(std::span<char>(pending.data() + old, max_bytes));
    pending.resize(old + (r ? *r : 0));
    if (r) return *r;
    if (r.error().timed_out()) {
        auto e = ParseError::timeout(std::string(what), r.error().message());
        auto a = e.canned_answer();
        server_runtime::write_canned_response(conn, a->first, a->second);
        return std::unexpected(std::move(e));
    }
    return std::unexpected(ParseError::io(std::string(what), r.error().message()));
}

// Runs a state machine over as much of `buffer` as it can, adding the data to dec.body. `pos`
// marks the first unused byte, and the used part is erased once on return, not after each chunk;
// an error leaves the buffer uncut. For example "3\r\nabc\r\n0\r\n\r\n" goes through SizeLine,
// Data, DataEnd, SizeLine, LastChunk and Done.
std::expected<ChunkProgress, ParseError> decode_chunked(ChunkedDecoder& dec, std::string& buffer,
                                                        std::uint64_t body_limit) {
    using S = ChunkedDecoder::State;
    std::size_t pos = 0;
    const std::size_t n = buffer.size();
    auto consume = [&] { buffer.erase(0, pos); };
    auto incomplete = [&]() -> std::expected<ChunkProgress, ParseError> {
        consume();
        return ChunkProgress::Incomplete;
    };

    while (dec.state != S::Done) {
        switch (dec.state) {
            case S::SizeLine: {
                if (n - pos < 2) return incomplete();
                // `scanned` counts from `pos`, not from the start of the buffer, so it still holds
                // after the used part is erased. One byte is searched again because the CR may
                // have ended the last read.
                std::size_t from = pos + (dec.scanned > 0 ? dec.scanned - 1 : 0);
                std::size_t eol = buffer.find("\r\n", from);
                if (eol == std::string::npos) {
                    if (n - pos >= kMaxHeadBytes)
                        return std::unexpected(ParseError::invalid_chunked("chunk-size line too long"));
                    dec.scanned = n - pos;
                    return incomplete();
                }
                dec.scanned = 0;
                std::string_view line(buffer.data() + pos, eol - pos);
                if (line.size() >= kMaxHeadBytes)
                    return std::unexpected(ParseError::invalid_chunked("chunk-size line too long"));
                // A lone CR or LF in it would end the line early for a reader that ends lines there.
                if (utf8_error(line) || !std::all_of(line.begin(), line.end(), [](char c) {
                        return is_field_value_byte(static_cast<unsigned char>(c));
                    }))
                    return std::unexpected(ParseError::invalid_chunked("invalid chunk-size line"));
                // What follows ';' is a chunk extension and is ignored: "1A;x=y" gives "1A", which
                // is 26 bytes.
                std::string_view size_text = trim_ws(line.substr(0, line.find(';')));
                auto size = parse_u64(size_text, 16);
                if (!size) return std::unexpected(ParseError::invalid_chunked("invalid chunk-size value"));
                pos = eol + 2;
                if (*size == 0) {
                    dec.state = S::LastChunk;
                    break;
                }
                // Must come before the sums below, which could otherwise wrap around and look
                // small. The size line alone decides, so a chunk over the limit is refused before
                // its data is taken: with a limit of 100 and 90 counted, a size of B (11) makes
                // 101 and fails.
                if (*size > std::numeric_limits<std::uint64_t>::max() - dec.total)
                    return std::unexpected(
                        ParseError::payload_too_large(std::numeric_limits<std::uint64_t>::max(), body_limit));
                if (dec.total + *size > body_limit)
                    return std::unexpected(ParseError::payload_too_large(dec.total + *size, body_limit));
                if (*size > std::numeric_limits<std::size_t>::max() / 2)
                    return std::unexpected(ParseError::invalid_chunked("chunk-size overflow"));
                dec.total += *size;
                dec.remaining = *size;
                dec.state = S::Data;
                break;
            }
            case S::Data: {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(dec.remaining, n - pos));
                dec.body.append(buffer, pos, take);
                pos += take;
                dec.remaining -= take;
                if (dec.remaining > 0) return incomplete();
                dec.state = S::DataEnd;
                break;
            }
            case S::DataEnd: {
                if (n - pos < 2) return incomplete();
                // The CR LF after the data is not part of the chunk size. Without this check,
                // leftover data would be read as the next size line.
                if (buffer[pos] != '\r' || buffer[pos + 1] != '\n')
                    return std::unexpected(ParseError::invalid_chunked("missing chunk terminator"));
                pos += 2;
                dec.state = S::SizeLine;
                break;
            }
            case S::LastChunk: {
                if (n - pos < 2) return incomplete();
                // CR LF right after the zero-size line means there are no trailers. It needs its
                // own test, because the search in Trailers looks for CR LF CR LF and would not
                // find an end in these two bytes.
                if (buffer[pos] == '\r' && buffer[pos + 1] == '\n') {
                    pos += 2;
                    dec.state = S::Done;
                    break;
                }
                dec.state = S::Trailers;
                dec.scanned = 0;
                break;
            }
            case S::Trailers: {
                // The trailer section runs from pos to the first CR LF CR LF; it is dropped.
                std::size_t from = pos + (dec.scanned > 3 ? dec.scanned - 3 : 0);
                std::size_t end = buffer.find("\r\n\r\n", from);
                if (end == std::string::npos) {
                    if (n - pos >= kMaxHeadBytes) return std::unexpected(ParseError::headers_too_large());
                    dec.scanned = n - pos;
                    return incomplete();
                }
                if (end + 4 - pos > kMaxHeadBytes) return std::unexpected(ParseError::headers_too_large());
                // Checked as header lines: a bare LF would let the search above swallow a
                // request that another reader sees after the trailers.
                if (!check_field_section(std::string_view(buffer.data() + pos, end + 4 - pos)))
                    return std::unexpected(ParseError::invalid_chunked("invalid trailer section"));
                pos = end + 4;
                dec.state = S::Done;
                break;
            }
            case S::Done: break;
        }
    }
    consume();
    return ChunkProgress::Complete;
}

std::pair<std::string, std::map<std::string, std::string>> split_target(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {std::string(target), {}};
    return {std::string(target.substr(0, q)), detail::parse_query(target.substr(q + 1))};
}

// Copies the headers with credentials masked. The two names are compared in lower case, the form
// parse_head stores. A repeated name keeps only its last value, and a value that is not valid
// UTF-8 is shown as empty.
std::map<std::string, std::string> redacted_headers(const std::vector<Header>& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) {
        if (name == "authorization" || name == "cookie")
            out[name] = "***";
        else
            out[name] = utf8_error(value) ? std::string() : value;
    }
    return out;
}

// Rebuilds the target with each non-empty path segment replaced by what the router returns for it,
// and with the query values masked. Separators stay in place: the query "x=1&y=2" becomes
// "x=***&y=***".
std::string redacted_target(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view seg = path.substr(i, j - i);
        out += seg.empty() ? seg : router::classify_path_piece(seg);
        if (j < path.size()) out += '/';
        i = j + 1;
    }
    if (q != std::string_view::npos) {
        out += '?';
        std::string_view query = target.substr(q + 1);
        std::size_t k = 0;
        bool first = true;
        while (k <= query.size()) {
            std::size_t amp = query.find('&', k);
            if (amp == std::string_view::npos) amp = query.size();
            std::string_view piece = query.substr(k, amp - k);
            if (!first) out += '&';
            first = false;
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                out += piece;
            } else {
                out += piece.substr(0, eq);
                out += "=***";
            }
            k = amp + 1;
        }
    }
    return out;
}

// Keeps a pointer to `pace`, so the pace and its clock must outlive the meter.
PaceMeter::PaceMeter(const BodyPace& pace, std::uint64_t already)
    : pace_(&pace), window_start_(pace.clock->steady_now()), last_byte_(window_start_), received_(already) {}

void PaceMeter::arrived(std::size_t bytes) {
    if (bytes == 0) return;
    received_ += bytes;
    last_byte_ = pace_->clock->steady_now();
}

// Never waits itself, so it has to be called regularly, after failed reads too. The silence limit
// is tested on each call; the rate is tested only once a window is over, and then a new window
// starts at the current time. A minimum of 0 bytes turns off the rate test alone.
std::optional<ParseError> PaceMeter::check() {
    auto now = pace_->clock->steady_now();
    if (now - last_byte_ >= pace_->silence)
        // The text a read time-out gives, as when a blocking read waited for the body.
        return ParseError::timeout(std::string(kReadBody), IoError{EAGAIN}.message());
    // A window closes once it has lasted `window`; the bytes it saw must make up the
    // minimum rate over its actual length.
    auto elapsed = now - window_start_;
    if (pace_->min_bytes == 0 || elapsed < pace_->window) return std::nullopt;
    // With a minimum of 1000 bytes per 1000 ms, checked after 2500 ms with 2400 new bytes, the
    // test compares 2400 x 1000 with 1000 x 2500: 2,400,000 is less than 2,500,000, so the body is
    // too slow.
    auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Both sides in (bytes x ms); a body limit and a window of any sane size stay far from overflow.
    bool slow = static_cast<long double>(received_ - at_window_start_) * pace_->window.count() <
                static_cast<long double>(pace_->min_bytes) * elapsed_ms;
    window_start_ = now;
    at_window_start_ = received_;
    if (slow) return slow_body(*pace_);
    return std::nullopt;
}

// Refuses a declared length over the limit before any of the body is collected. A chunked body
// gives no length up front, so decode_chunked checks it at each size line.
std::expected<BodyCollector, ParseError> BodyCollector::start(const ParsedHead& head, std::uint64_t limit) {
    if (head.framing == BodyFraming::Length && head.length > limit)
        return std::unexpected(ParseError::payload_too_large(head.length, limit));
    return BodyCollector(head.framing, head.length, limit);
}

// Moves what it can from `pending` into the body; call it again with more bytes while it returns
// Incomplete. Chunked data gathers in the decoder and reaches body_ only at the end.
std::expected<ChunkProgress, ParseError> BodyCollector::take(std::string& pending) {
    if (framing_ == BodyFraming::Chunked) {
        auto step = decode_chunked(chunked_, pending, limit_);
        if (step && *step == ChunkProgress::Complete) body_ = std::move(chunked_.body);
        return step;
    }
    // Bytes already spilled to a file count as received, or the collector would wait for them a
    // second time.
    const std::size_t want = static_cast<std::size_t>(length_ - spilled_ - body_.size());
    if (want == 0) return ChunkProgress::Complete;
    if (body_.empty() && pending.size() == want) {
        // The whole body, and nothing after it: taken without a copy.
        body_ = std::move(pending);
        // A moved-from string has unspecified contents, so it is emptied here; leftovers would be
        // read as the next request.
        pending.clear();
        return ChunkProgress::Complete;
    }
    // A declared length is only a claim: memory follows the bytes that actually came.
    if (body_.empty()) body_.reserve(std::min<std::size_t>(want, 64 << 10));
    const std::size_t n = std::min(want, pending.size());
    body_.append(pending, 0, n);
    pending.erase(0, n);
    return n == want ? ChunkProgress::Complete : ChunkProgress::Incomplete;
}

// For a declared length this is all that is still missing, but for a chunked body only the rest of
// the current chunk. It is 0 between chunks although more may come, so it helps to size a read and
// does not show the end.
std::uint64_t BodyCollector::due() const {
    return framing_ == BodyFraming::Length ? length_ - spilled_ - body_.size() : chunked_.remaining;
}

std::size_t BodyCollector::held() const {
    return framing_ == BodyFraming::Chunked ? chunked_.body.size() : body_.size();
}

// Writes the bytes held in memory to `fd` and counts them in spilled_, so that take() and due()
// still add up. On failure the written part is counted and cut off: with 100 bytes held and 60
// written before the error, spilled_ grows by 60 and 40 stay in memory.
bool BodyCollector::spill(int fd) {
    std::string& bytes = held_bytes();
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The file keeps what was written; the bytes that follow stay in memory after it.
            spilled_ += off;
            bytes.erase(0, off);
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    spilled_ += bytes.size();
    std::string().swap(bytes);  // its memory goes too: many bodies may wait at once
    return true;
}

std::string BodyCollector::take_body() { return std::move(body_); }

// Looks for either framing header name anywhere in the head without parsing it. True can be a
// false alarm, as with "x-content-length" or a name inside a value; false means neither name
// occurs in any mix of case.
bool may_declare_body(std::string_view head) {
    static constexpr std::string_view kLength = "content-length", kEncoding = "transfer-encoding";
    for (std::size_t i = 0; i < head.size(); ++i) {
        const char c = static_cast<char>(head[i] | 0x20);
        if (c != 'c' && c != 't') continue;
        std::string_view name = c == 'c' ? kLength : kEncoding;
        if (head.size() - i >= name.size() && iequals(head.substr(i, name.size()), name)) return true;
    }
    return false;
}

// Parses a complete head, blank line included. Names and values are copied into strings, so the
// caller may erase `head_bytes` afterwards.
std::expected<ParsedHead, ParseError> parse_head(std::string_view head_bytes) {
    auto head = parse_request_head(head_bytes);
    if (!head) return std::unexpected(ParseError::bad_request(head.error()));

    ParsedHead out;
    Request& req = out.request;
    req.version = head->minor_version == 0 ? Version::Http10 : Version::Http11;
    req.method.assign(head->method);
    req.target.assign(head->target);
    req.headers.reserve(head->headers.size());
    for (const auto& [name, value] : head->headers) {
        if (name.empty()) continue;
        req.headers.emplace_back(to_lower_ascii(name), std::string(value));
    }

    if (detail::log_enabled(detail::Level::Debug)) detail::log_request_debug(req);

    // Framing.
    std::optional<std::uint64_t> content_length;
    std::vector<std::string> encodings;
    for (const auto& [name, value] : req.headers) {
        if (name == "content-length") {
            if (utf8_error(value)) return std::unexpected(ParseError::invalid_content_length());
            std::string_view t = trim_ws(value);
            // parse_u64 would accept a leading '+', which Content-Length does not allow, so the
            // digits are checked first. This also refuses a list such as "5, 5" in one header.
            if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
                return std::unexpected(ParseError::invalid_content_length());
            auto v = parse_u64(t, 10);
            if (!v) return std::unexpected(ParseError::invalid_content_length());
            if (content_length && *content_length != *v)
                return std::unexpected(ParseError::conflicting_content_length());
            content_length = *v;
        }
    }
    for (const auto& [name, value] : req.headers) {
        if (name == "transfer-encoding") {
            if (utf8_error(value))
                return std::unexpected(ParseError::bad_request("invalid transfer-encoding header"));
            encodings.push_back(to_lower_ascii(trim_ws(value)));
        }
    }
    // With both headers present, two readers could disagree on where the body ends and the next
    // request begins.
    if (!encodings.empty() && content_length) return std::unexpected(ParseError::conflicting_content_length());

    auto [path, query] = split_target(req.target);
    req.path = std::move(path);
    req.query = std::move(query);

    // Several Transfer-Encoding headers count as one list, so they are joined in order and split
    // again at the commas. The last coding must be chunked and those before it identity:
    // "identity" and "chunked" in two headers pass, "gzip, chunked" does not.
    if (!encodings.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < encodings.size(); ++i) {
            if (i) joined += ", ";
            joined += encodings[i];
        }
        std::vector<std::string_view> pieces;
        std::string_view rest = joined;
        for (;;) {
            auto c = rest.find(',');
            pieces.push_back(trim_ws(rest.substr(0, c)));
            if (c == std::string_view::npos) break;
            rest.remove_prefix(c + 1);
        }
        bool ok = pieces.back() == "chunked";
        for (std::size_t i = 0; ok && i + 1 < pieces.size(); ++i) ok = pieces[i] == "identity";
        if (!ok) return std::unexpected(ParseError::bad_request("unsupported transfer encoding: " + joined));
        out.framing = BodyFraming::Chunked;
        return out;
    }
    out.length = content_length.value_or(0);
    return out;
}

// Blocks until one request is complete or fails. `pending` may already hold bytes and keeps those
// that follow this request, so pass the same string again for the next one. `pace` may be null;
// then a time-out during the body ends the request.
std::expected<Request, ParseError> parse_buffered_http_request(Connection& conn, std::string& pending,
                                                               std::uint64_t body_limit, const BodyPace* pace) {
    // 1. Find the end of the head.
    std::size_t head_len = 0;
    std::size_t searched = 0;
    for (;;) {
        if ((head_len = find_head_end(pending, searched)) != 0) break;
        // Tested after the search, so a head that is complete is not refused because a large body
        // came in with it.
        if (pending.size() >= kMaxHeadBytes) {
            return std::unexpected(answered(conn, ParseError::headers_too_large()));
        }
        auto got = read_more(conn, pending, kReadRequest);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(ParseError::connection_closed());
    }

    // 2. Parse it and its framing.
    auto head = parse_head(std::string_view(pending.data(), head_len));
    if (!head) return std::unexpected(answered(conn, head.error()));
    auto body = BodyCollector::start(*head, body_limit);
    if (!body) return std::unexpected(answered(conn, body.error()));
    pending.erase(0, head_len);

    // 3. The body. With a pace, a read that times out is not the end: the connection's
    // read time-out only sets how often the pace is checked.
    std::optional<PaceMeter> meter;
    if (pace) meter.emplace(*pace, pending.size());
    for (;;) {
        auto step = body->take(pending);
        if (!step) return std::unexpected(answered(conn, step.error()));
        if (*step == ChunkProgress::Complete) break;
        // At least kReadBytes, because due() is 0 between chunks, and at most 65536, so that a
        // large declared length does not decide how much memory one read takes.
        std::size_t want = std::clamp<std::uint64_t>(body->due(), kReadBytes, 1 << 16);
        if (!meter) {
            auto got = read_more(conn, pending, kReadBody, want);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return std::unexpected(ParseError::connection_closed());
            continue;
        }
        // read_more is not used here because it answers a time-out at once; with a pace, a
        // time-out only leads on to the check below.
        std::size_t old = pending.size();
        pending.resize(old + want);
        auto r = conn.read_some(std::span<char>(pending.data() + old, want));
        pending.resize(old + (r ? *r : 0));
        if (r && *r == 0) return std::unexpected(ParseError::connection_closed());
        if (!r && !r.error().timed_out())
            return std::unexpected(ParseError::io(std::string(kReadBody), r.error().message()));
        if (r) meter->arrived(*r);
        // Runs after a successful read as well, so a peer that keeps sending tiny pieces is still
        // held to the minimum rate.
        if (auto e = meter->check()) return std::unexpected(answered(conn, std::move(*e)));
    }
    head->request.body = body->take_body();
    return std::move(head->request);
}

}  // namespace httplib::request_parser
