/*
 * Builds HTTP responses and writes them to a connection. A body is empty, held in memory, pulled
 * from a reader, or fed by a producer through a channel that a sender and a receiver share.
 * write_response_head checks the headers, picks the framing from the body's length and the HTTP
 * version, and sends the answer; it hands reader and stream bodies on to write_response_body. Its
 * result tells the caller whether the connection must close afterwards. to_bytes renders in-memory
 * answers into a string instead.
 */
#include "httplib/response.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "httplib/head_parser.hpp"

namespace httplib {

// ---- durations and stream errors

std::string format_duration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    // Picks the largest unit that fits and writes the rest as a fraction without trailing zeros.
    // The fraction is first padded to full width so that its digits keep their place: 2,050,000 ns
    // becomes "2.050000" and then "2.05ms". Values below 1000, negative ones included, are given
    // in ns.
    auto ns = d.count();
    auto trim = [](std::string s) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    };
    if (ns >= 1'000'000'000) {
        if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
        return trim(fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000)) + "s";
    }
    if (ns >= 1'000'000) {
        if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
        return trim(fmt::format("{}.{:06}", ns / 1'000'000, ns % 1'000'000)) + "ms";
    }
    if (ns >= 1'000) {
        if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
        return trim(fmt::format("{}.{:03}", ns / 1'000, ns % 1'000)) + "µs";
    }
    return fmt::format("{}ns", ns);
}

std::string StreamConfigError::message() const {
    switch (kind_) {
        case Kind::CapacityZero: return "response stream capacity must be positive";
        case Kind::CapacityTooLarge:
            return fmt::format("response stream capacity {} exceeds maximum {}", value_, kMaxStreamCapacity);
        case Kind::ChunkZero: return "response stream chunk size must be positive";
        case Kind::IdleTimeoutZero: return "response stream idle timeout must be positive";
        case Kind::ChunkTooLarge:
            return fmt::format("response stream chunk size {} exceeds maximum {}", value_, kMaxStreamChunkBytes);
    }
    // The switch has no default case, so a compiler can warn when a new kind has no text; this
    // return only covers a value outside the enum.
    return {};
}

std::string StreamSendError::message() const {
    switch (kind_) {
        case Kind::EmptyChunk: return "response stream chunks must not be empty";
        case Kind::ChunkTooLarge: return fmt::format("response stream chunk size {} exceeds maximum {}", size_, max_);
        case Kind::ReceiverDisconnected: return "response stream receiver disconnected";
    }
    return {};
}

std::string StreamRecvError::message() const {
    if (kind_ == Kind::TimedOut)
        return fmt::format("response stream timed out waiting {} for the next chunk", format_duration(waited_));
    return "response stream disconnected before completion";
}

// Both values must lie between 1 and their maximum. Capacity is checked first, so if both are
// wrong only the capacity error is reported. The idle timeout starts at 75 seconds, and
// with_idle_timeout can change it.
std::expected<StreamSettings, StreamConfigError> StreamSettings::create(std::size_t capacity, std::size_t chunk) {
    using K = StreamConfigError::Kind;
    if (capacity == 0) return std::unexpected(StreamConfigError(K::CapacityZero));
    if (capacity > kMaxStreamCapacity) return std::unexpected(StreamConfigError(K::CapacityTooLarge, capacity));
    if (chunk == 0) return std::unexpected(StreamConfigError(K::ChunkZero));
    if (chunk > kMaxStreamChunkBytes) return std::unexpected(StreamConfigError(K::ChunkTooLarge, chunk));
    return StreamSettings{capacity, chunk, std::chrono::seconds(75)};
}

// Returns a changed copy and leaves this object as it was. Zero and negative times are refused
// because the writer uses the value as its wait for each message.
std::expected<StreamSettings, StreamConfigError> StreamSettings::with_idle_timeout(std::chrono::nanoseconds t) const {
    if (t <= std::chrono::nanoseconds::zero())
        return std::unexpected(StreamConfigError(StreamConfigError::Kind::IdleTimeoutZero));
    StreamSettings s = *this;
    s.stream_idle_timeout = t;
    return s;
}

// The old channel is closed before it is let go, so its sender can learn that nobody reads it any
// more. Without the self-check, assigning a receiver to itself would close the channel it still
// uses.
StreamReceiver& StreamReceiver::operator=(StreamReceiver&& o) noexcept {
    if (this != &o) {
        if (ch_) ch_->close();
        ch_ = std::move(o.ch_);
    }
    return *this;
}

// Dropping the receiver is how the producer is told to stop, for instance when the writer gives up
// on a connection and the response is destroyed.
StreamReceiver::~StreamReceiver() {
    if (ch_) ch_->close();
}

// The chunk limit moves along with the channel, since it was set for that stream. The channel held
// before is closed with no End message, so its reader sees a broken stream and not a finished one.
ResponseStreamSender& ResponseStreamSender::operator=(ResponseStreamSender&& o) noexcept {
    if (this != &o) {
        if (ch_) ch_->close();
        ch_ = std::move(o.ch_);
        max_chunk_bytes_ = o.max_chunk_bytes_;
    }
    return *this;
}

// A producer that goes away without finish() closes the channel with no End queued, and
// write_response_body then reports a disconnected producer instead of a normal end.
ResponseStreamSender::~ResponseStreamSender() {
    if (ch_) ch_->close();
}

// Hands the chunk to the writer through the channel. Empty chunks are refused because in chunked
// framing one would be written as "0\r\n\r\n", which ends the body. After finish() there is no
// channel left, and the call fails as if the receiver had gone.
std::expected<void, StreamSendError> ResponseStreamSender::send(std::string chunk) {
    using K = StreamSendError::Kind;
    if (chunk.empty()) return std::unexpected(StreamSendError(K::EmptyChunk));
    if (chunk.size() > max_chunk_bytes_)
        return std::unexpected(StreamSendError(K::ChunkTooLarge, chunk.size(), max_chunk_bytes_));
    if (!ch_ || ch_->send(StreamMessage{StreamMessage::Kind::Data, std::move(chunk)}) != common::SendResult::Sent)
        return std::unexpected(StreamSendError(K::ReceiverDisconnected));
    return {};
}

// Queues an error in place of more data. The writer stops at it and returns a body error with this
// text; it writes no last chunk, so a chunked body stays visibly unfinished. The channel is not
// closed here but in the destructor.
std::expected<void, StreamSendError> ResponseStreamSender::fail(std::string text) {
    if (!ch_ || ch_->send(StreamMessage{StreamMessage::Kind::Error, std::move(text)}) != common::SendResult::Sent)
        return std::unexpected(StreamSendError(StreamSendError::Kind::ReceiverDisconnected));
    return {};
}

// The channel is moved out first, so a second finish() or a later send() fails, and the destructor
// has nothing left to close.
std::expected<void, StreamSendError> ResponseStreamSender::finish() {
    auto ch = std::move(ch_);
    if (!ch || ch->send(StreamMessage{StreamMessage::Kind::End, {}}) != common::SendResult::Sent) {
        if (ch) ch->close();
        return std::unexpected(StreamSendError(StreamSendError::Kind::ReceiverDisconnected));
    }
    ch->close();  // End is queued ahead of the close
    return {};
}

// ---- bodies

std::pair<ResponseBody, ResponseStreamSender> ResponseBody::stream(const StreamSettings& s,
                                                                   std::optional<std::uint64_t> content_length) {
    // One channel is shared by both ends: the receiver goes into the body and the sender to the
    // producer. The body also carries the idle timeout, which write_response_body reads from it.
    auto ch = std::make_shared<common::Channel<StreamMessage>>(s.channel_capacity);
    ResponseBody body{Stream{StreamReceiver(ch), content_length, s.channel_capacity, s.max_chunk_bytes,
                             s.stream_idle_timeout}};
    return {std::move(body), ResponseStreamSender(ch, s.max_chunk_bytes)};
}

// The names follow the order of the variant's alternatives, and the switches on index() below rely
// on the same order: 0 empty, 1 bytes, 2 reader, 3 stream. Adding or moving an alternative means
// changing each of them.
std::string_view ResponseBody::kind_name() const {
    static constexpr std::string_view names[] = {"Empty", "Bytes", "Reader", "Stream"};
    return names[value.index()];
}

// Describes a body by its sizes and limits and never prints its data. An unknown length shows as
// "None", a known one as, for example, "Some(12)". The doubled braces are how fmt writes a single
// one.
std::string ResponseBody::debug_text() const {
    auto opt = [](const std::optional<std::uint64_t>& v) {
        return v ? fmt::format("Some({})", *v) : std::string("None");
    };
    switch (value.index()) {
        case 0: return "Empty";
        case 1: return fmt::format("Bytes {{ len: {} }}", std::get<Bytes>(value).data.size());
        case 2: {
            const auto& r = std::get<Reader>(value);
            return fmt::format("Reader {{ content_length: {}, buffer_size: {} }}", opt(r.content_length),
                               r.buffer_size);
        }
        default: {
            const auto& s = std::get<Stream>(value);
            return fmt::format(
                "Stream {{ content_length: {}, channel_capacity: {}, max_chunk_bytes: {}, stream_idle_timeout: {} }}",
                opt(s.content_length), s.channel_capacity, s.max_chunk_bytes, format_duration(s.stream_idle_timeout));
        }
    }
}

// Can only be called on an rvalue, because the data is moved out and not copied. A reader or
// stream is not drained; the error just names the kind.
std::expected<std::string, std::string> ResponseBody::into_bytes() && {
    switch (value.index()) {
        case 0: return std::string();
        case 1: return std::move(std::get<Bytes>(value).data);
        case 2: return std::unexpected(std::string("reader"));
        default: return std::unexpected(std::string("stream"));
    }
}

std::string ResponseWriteError::message() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("I/O error writing response: {}", msg_);
        case Kind::InvalidHeaderName: return fmt::format("invalid header name '{}'", name_);
        case Kind::InvalidHeaderValue: return fmt::format("invalid header value for '{}': {}", name_, msg_);
        case Kind::ContentLengthWithChunked:
            return "Content-Length header cannot be combined with Transfer-Encoding: chunked";
        case Kind::DuplicateConnection: return "duplicate Connection header specified";
        case Kind::Body: return fmt::format("response stream producer error: {}", msg_);
    }
    return {};
}

// ---- Response

Response Response::text(Status status, std::string text) {
    Response r;
    r.status = std::move(status);
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    // Written before the text is moved into the body, since size() afterwards would no longer give
    // its length.
    r.headers.emplace_back("Content-Length", std::to_string(text.size()));
    r.body = ResponseBody::bytes(std::move(text));
    return r;
}

Response Response::json_bytes(std::string bytes) { return json_bytes_with_status(Status{200, "OK"}, std::move(bytes)); }

// The bytes go out as given; nothing here checks that they are JSON.
Response Response::json_bytes_with_status(Status status, std::string bytes) {
    Response r;
    r.status = std::move(status);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Content-Length", std::to_string(bytes.size()));
    r.body = ResponseBody::bytes(std::move(bytes));
    return r;
}

Response Response::empty(Status status) {
    Response r;
    r.status = std::move(status);
    r.headers.emplace_back("Content-Length", "0");
    return r;
}

// Ignores case in the name, and the first match wins. The returned view points into this
// response's header, so it is valid only while that entry stays unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::string status_line(const Status& status, Version version) {
    return fmt::format("{} {} {}\r\n", version_text(version), status.code, status.reason);
}

std::string status_line_http11(const Status& status) { return status_line(status, Version::Http11); }

// Works only for bodies in memory; a reader or stream gives an error that names the kind.
// Content-Length and Connection are added only where the headers lack them, so a Connection header
// already present stands and `close` then changes nothing.
std::expected<std::string, std::string> Response::to_bytes(Version version, bool close) const {
    std::string_view body_bytes;
    switch (body.value.index()) {
        case 0: break;
        case 1: body_bytes = std::get<ResponseBody::Bytes>(body.value).data; break;
        case 2: return std::unexpected(std::string("reader"));
        default: return std::unexpected(std::string("stream"));
    }
    std::string out = status_line(status, version);
    bool has_length = false, has_connection = false;
    for (const auto& [k, v] : headers) {
        has_length = has_length || iequals(k, "content-length");
        has_connection = has_connection || iequals(k, "connection");
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (!has_length) out += fmt::format("Content-Length: {}\r\n", body_bytes.size());
    if (!has_connection) out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "\r\n";
    out += body_bytes;
    return out;
}

// Uses the client's HTTP version and lets should_close pick the Connection text.
std::expected<std::string, std::string> Response::to_bytes_for(const Request& req) const {
    return to_bytes(req.version, should_close(*this, req));
}

std::expected<std::string, std::string> Response::to_bytes_keep_alive(bool close) const {
    return to_bytes(Version::Http11, close);
}

std::expected<std::string, std::string> Response::to_bytes_closing() const { return to_bytes(Version::Http11, true); }

// ---- persistence

namespace {

// Calls f(piece) for each comma-separated, trimmed piece of every header named `name`.
template <typename Headers, typename F>
void for_each_token(const Headers& headers, std::string_view name, F&& f) {
    for (const auto& [k, v] : headers) {
        if (!iequals(k, name)) continue;
        // An empty value still leads to one call with an empty piece; "close, TE" gives "close"
        // and then "TE".
        std::string_view rest = v;
        for (;;) {
            auto c = rest.find(',');
            f(trim_ws(rest.substr(0, c)));
            if (c == std::string_view::npos) break;
            rest.remove_prefix(c + 1);
        }
    }
}

}  // namespace

// Close wins when both words appear. With neither, HTTP/1.1 keeps the connection open by default,
// while a 1.0 client has to ask for that with keep-alive.
bool request_wants_close(const Request& req) {
    bool close = false, keep = false;
    for_each_token(req.headers, "connection", [&](std::string_view p) {
        if (iequals(p, "close")) close = true;
        if (iequals(p, "keep-alive")) keep = true;
    });
    if (close) return true;
    if (req.version == Version::Http11) return false;
    return !keep;
}

// The response's own Connection header decides first, close before keep-alive. Only when it names
// neither does the request's wish count.
bool should_close(const Response& resp, const Request& req) {
    bool close = false, keep = false;
    for_each_token(resp.headers, "connection", [&](std::string_view p) {
        if (iequals(p, "close")) close = true;
        if (iequals(p, "keep-alive")) keep = true;
    });
    if (close) return true;
    if (keep) return false;
    return request_wants_close(req);
}

// ---- writing

namespace {

// The whole trimmed value must be a decimal number, and the error text tells what went wrong.
// "18446744073709551616", one above the 64-bit maximum, is too large; "12a" fails because
// from_chars stops before the end.
std::expected<std::uint64_t, std::string> parse_length(std::string_view v) {
    v = trim_ws(v);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
    if (ec != std::errc() || p != v.data() + v.size()) return std::unexpected(std::string("invalid digit found in string"));
    return n;
}

// Token characters exclude spaces and the colon, so a name can't run into the value that follows
// it.
bool valid_header_name(std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n)
        if (!is_tchar(c)) return false;
    return true;
}

// No CR, LF, NUL or other control bytes (HTAB allowed): a value can never start a new line.
bool valid_header_value(std::string_view v) {
    // Read as unsigned char, so bytes from 0x80 up pass; as signed values they would be negative
    // and count as below 0x20.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Chunk sizes are written in hexadecimal: 26 bytes give "1A" and a CR LF.
std::string chunk_header(std::size_t n) { return fmt::format("{:X}\r\n", n); }

// A chunk of size zero and an empty trailer section, which together end a chunked body.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// `step` goes in front of the I/O error text, so the message tells which part of the answer could
// not be written.
std::expected<void, ResponseWriteError> write_io(Connection& conn, std::string_view bytes, std::string_view step) {
    if (auto w = conn.write_all(bytes); !w)
        return std::unexpected(ResponseWriteError::io(fmt::format("{}: {}", step, w.error().error.message())));
    return {};
}

// Sends the size line, the data and the closing CR LF in one gathered write. `data` must not be
// empty, or the result would equal kLastChunk and end the body early. The callers below test for
// empty buffers and zero reads, and send() refuses empty stream chunks.
std::expected<void, ResponseWriteError> write_chunk(Connection& conn, std::string_view data, std::string_view step) {
    std::string hdr = chunk_header(data.size());
    std::string_view pieces[] = {hdr, data, "\r\n"};
    if (auto w = conn.write_all(std::span<const std::string_view>(pieces)); !w)
        return std::unexpected(ResponseWriteError::io(fmt::format("{}: {}", step, w.error().error.message())));
    return {};
}

}  // namespace

namespace response_body {

// Writes a body after its head has gone out, in the framing that head announced; `expected_length`
// matters only for ContentLength. write_response_head passes only readers and streams to it, since
// it sends in-memory bodies together with the head. An error can come when part of the body is
// already sent, so the answer can't be replaced by another one.
std::expected<void, ResponseWriteError> write_response_body(ResponseBody& body, Connection& conn, Framing framing,
                                                            std::uint64_t expected_length) {
    using RB = ResponseBody;
    if (std::holds_alternative<RB::Empty>(body.value)) {
        if (framing == Framing::ContentLength && expected_length != 0)
            return std::unexpected(
                ResponseWriteError::body(fmt::format("empty response body conflicts with content-length {}", expected_length)));
        if (framing == Framing::Chunked) return write_io(conn, kLastChunk, "failed to write terminal chunk");
        return {};
    }
    if (auto* b = std::get_if<RB::Bytes>(&body.value)) {
        switch (framing) {
            case Framing::CloseDelimited:
                return write_io(conn, b->data, "failed to write close-delimited buffered response body");
            case Framing::ContentLength:
                if (b->data.size() != expected_length)
                    return std::unexpected(ResponseWriteError::body(fmt::format(
                        "buffered response body has {} bytes but content-length was {}", b->data.size(), expected_length)));
                return write_io(conn, b->data, "failed to write buffered response body");
            case Framing::Chunked:
                // Empty data skips this chunk, and the last chunk alone makes a complete empty
                // body.
                if (!b->data.empty())
                    if (auto r = write_chunk(conn, b->data, "failed to write chunked buffered response"); !r) return r;
                return write_io(conn, kLastChunk, "failed to write terminal chunk");
        }
    }
    // The source is taken out of the body, so a reader can be written only once. A body without a
    // source is treated as one that is already at its end.
    if (auto* r = std::get_if<RB::Reader>(&body.value)) {
        auto source = std::move(r->source);  // closed when this scope ends, whatever the outcome
        // At least 1 byte, because a read into an empty buffer could only bring 0 bytes, which the
        // loops below take for the end of the source.
        std::string buf(std::max<std::size_t>(r->buffer_size, 1), '\0');
        auto read = [&]() -> std::expected<std::size_t, ResponseWriteError> {
            if (!source) return 0;
            auto n = source->read(std::span<char>(buf.data(), buf.size()));
            if (!n) return std::unexpected(ResponseWriteError::io(fmt::format("failed to read response reader body: {}", n.error())));
            return *n;
        };
        switch (framing) {
            case Framing::ContentLength: {
                std::uint64_t remaining = expected_length;
                while (remaining > 0) {
                    // Asks for no more than is still owed, so a source with extra data can't
                    // overrun the declared length: with 10 bytes expected and a 4-byte buffer,
                    // full reads take 4, 4 and 2. A source that ends sooner is an error, since the
                    // client still waits for the rest.
                    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf.size()));
                    if (!source) return std::unexpected(ResponseWriteError::body(fmt::format("response reader ended early with {} bytes remaining", remaining)));
                    auto n = source->read(std::span<char>(buf.data(), want));
                    if (!n) return std::unexpected(ResponseWriteError::io(fmt::format("failed to read response reader body: {}", n.error())));
                    if (*n == 0)
                        return std::unexpected(ResponseWriteError::body(
                            fmt::format("response reader ended early with {} bytes remaining", remaining)));
                    if (auto w = write_io(conn, std::string_view(buf.data(), *n), "failed to write reader response body"); !w) return w;
                    remaining -= *n;
                }
                return {};
            }
            // There is no length and no end marker in this framing; the client sees the end when
            // the connection closes.
            case Framing::CloseDelimited:
                for (;;) {
                    auto n = read();
                    if (!n) return std::unexpected(n.error());
                    if (*n == 0) return {};
                    if (auto w = write_io(conn, std::string_view(buf.data(), *n), "failed to write close-delimited reader response"); !w) return w;
                }
            case Framing::Chunked:
                for (;;) {
                    auto n = read();
                    if (!n) return std::unexpected(n.error());
                    // The last chunk is written only when the source really ends. A read error
                    // returns before this, so the client can tell that the body was cut short.
                    if (*n == 0) return write_io(conn, kLastChunk, "failed to write terminal chunk");
                    if (auto w = write_chunk(conn, std::string_view(buf.data(), *n), "failed to write chunked reader response"); !w) return w;
                }
        }
    }
    auto& s = std::get<RB::Stream>(body.value);
    std::uint64_t total = 0;
    for (;;) {
        // The timeout starts anew for each message, so it limits the gaps in a stream and not its
        // total time. If no message comes, either the producer closed the channel without an End
        // or the time ran out, and closed() tells which.
        auto msg = s.receiver.channel().recv_for(s.stream_idle_timeout);
        if (!msg) {
            if (s.receiver.channel().closed())
                return std::unexpected(ResponseWriteError::body("response stream producer disconnected"));
            return std::unexpected(ResponseWriteError::body(
                fmt::format("response stream timed out waiting {}", format_duration(s.stream_idle_timeout))));
        }
        switch (msg->kind) {
            case StreamMessage::Kind::Data: {
                // Keeps the addition below from wrapping around, which would upset both length
                // checks.
                if (msg->bytes.size() > std::numeric_limits<std::uint64_t>::max() - total)
                    return std::unexpected(ResponseWriteError::body("stream length overflow"));
                total += msg->bytes.size();
                if (framing == Framing::ContentLength) {
                    // Checked before the write, so a chunk that goes too far is not sent even in
                    // part: with 10 bytes declared, chunks of 6 and 5 stop after the first 6.
                    if (total > expected_length)
                        return std::unexpected(ResponseWriteError::body(
                            fmt::format("response stream exceeded content-length {}", expected_length)));
                    if (auto w = write_io(conn, msg->bytes, "failed to write streamed response chunk"); !w) return w;
                } else if (framing == Framing::CloseDelimited) {
                    if (auto w = write_io(conn, msg->bytes, "failed to write close-delimited response chunk"); !w) return w;
                } else {
                    if (auto w = write_chunk(conn, msg->bytes, "failed to write chunked response chunk"); !w) return w;
                }
                break;
            }
            case StreamMessage::Kind::End:
                // A normal End with too few bytes is still an error, because the client would go
                // on waiting for the declared length.
                if (framing == Framing::ContentLength && total != expected_length)
                    return std::unexpected(ResponseWriteError::body(fmt::format(
                        "response stream ended after {} bytes but content-length was {}", total, expected_length)));
                if (framing == Framing::Chunked) return write_io(conn, kLastChunk, "failed to write terminal chunk");
                return {};
            case StreamMessage::Kind::Error: return std::unexpected(ResponseWriteError::body(msg->bytes));
        }
    }
}

}  // namespace response_body

// Sends the whole answer, body included, and returns true if the connection must be closed after
// it. Headers, lengths and framing are settled before the first write, so an error from those
// checks means that nothing has been sent yet.
std::expected<bool, ResponseWriteError> write_response_head(Connection& conn, const Request& req, Response& resp) {
    using response_body::Framing;
    std::string head = status_line(resp.status, req.version);

    std::optional<std::string_view> connection;
    std::optional<std::uint64_t> explicit_length;
    std::optional<std::string_view> transfer_encoding;
    // Holds the headers that are copied as they stand. Connection, Content-Length and
    // Transfer-Encoding are kept apart and written after the others, to match the framing chosen.
    // The pointers refer into resp.headers, which must not change before they are written.
    std::vector<const std::pair<std::string, std::string>*> kept;
    kept.reserve(resp.headers.size());
    for (const auto& h : resp.headers) {
        const auto& [name, value] = h;
        if (!valid_header_name(name)) return std::unexpected(ResponseWriteError::invalid_header_name(name));
        if (!valid_header_value(value))
            return std::unexpected(ResponseWriteError::invalid_header_value(name, "invalid header value"));
        if (iequals(name, "connection")) {
            if (connection) return std::unexpected(ResponseWriteError::duplicate_connection());
            connection = value;
        } else if (iequals(name, "content-length")) {
            // A second header is refused even if its value is equal, whereas parse_head accepts
            // repeated equal lengths in a request.
            if (explicit_length)
                return std::unexpected(ResponseWriteError::invalid_header_value(name, "duplicate Content-Length header"));
            auto n = parse_length(value);
            if (!n) return std::unexpected(ResponseWriteError::invalid_header_value(name, n.error()));
            explicit_length = *n;
        } else if (iequals(name, "transfer-encoding")) {
            if (transfer_encoding)
                return std::unexpected(
                    ResponseWriteError::invalid_header_value(name, "duplicate Transfer-Encoding header"));
            transfer_encoding = value;
        } else {
            kept.push_back(&h);
        }
    }
    if (explicit_length && transfer_encoding) return std::unexpected(ResponseWriteError::content_length_with_chunked());

    // Stays without a value for a reader or stream that has no stated length; the choice of
    // framing below depends on that.
    std::optional<std::uint64_t> body_length;
    if (std::holds_alternative<ResponseBody::Empty>(resp.body.value)) body_length = 0;
    else if (auto* b = std::get_if<ResponseBody::Bytes>(&resp.body.value)) body_length = b->data.size();
    else if (auto* r = std::get_if<ResponseBody::Reader>(&resp.body.value)) body_length = r->content_length;
    else body_length = std::get<ResponseBody::Stream>(resp.body.value).content_length;
    // Where the body's length is known, the header has to agree with it: a 5-byte body with
    // "Content-Length: 6" fails here.
    if (explicit_length && body_length && *explicit_length != *body_length)
        return std::unexpected(ResponseWriteError::invalid_header_value(
            "Content-Length", fmt::format("explicit {} conflicts with body length {}", *explicit_length, *body_length)));

    bool must_close = should_close(resp, req);

    // The cases are tried in order: a status without a body, chunked asked for by the response's
    // headers, a known length, and last an unknown length. In that last case HTTP/1.1 gets chunks;
    // HTTP/1.0 has no chunked coding, so closing the connection has to mark the end.
    Framing framing;
    std::uint64_t length = 0;
    // 1xx, 204 and 304 answers never carry a body; a 304 must not claim a length
    // other than the full answer's, so none is written unless the handler set one.
    const bool bodyless_status = resp.status.code < 200 || resp.status.code == 204 || resp.status.code == 304;
    bool write_length = true;
    if (bodyless_status && !explicit_length && !transfer_encoding && body_length == std::uint64_t{0}) {
        framing = Framing::ContentLength;
        write_length = false;
    } else if (transfer_encoding) {
        std::string_view v = trim_ws(*transfer_encoding);
        // Chunked is the only coding that can be produced here, so a list such as "gzip, chunked"
        // is refused as a whole.
        if (v.find(',') != std::string_view::npos || !iequals(v, "chunked"))
            return std::unexpected(ResponseWriteError::invalid_header_value(
                "Transfer-Encoding", fmt::format("unsupported transfer encoding '{}'", *transfer_encoding)));
        if (req.version == Version::Http10) return std::unexpected(ResponseWriteError::content_length_with_chunked());
        framing = Framing::Chunked;
    } else if (explicit_length || body_length) {
        framing = Framing::ContentLength;
        length = explicit_length ? *explicit_length : *body_length;
    } else if (req.version == Version::Http11) {
        framing = Framing::Chunked;
    } else {
        framing = Framing::CloseDelimited;
        must_close = true;
    }

    for (const auto* h : kept) {
        // Keep-Alive describes how long the connection stays open, which would contradict the
        // close announced below.
        if (must_close && iequals(h->first, "keep-alive")) continue;
        head += h->first;
        head += ": ";
        head += h->second;
        head += "\r\n";
    }
    if (framing == Framing::ContentLength && write_length) head += fmt::format("Content-Length: {}\r\n", length);
    else if (framing == Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: ";
    // In this framing the close itself ends the body, so it overrides the response's own
    // Connection value. In the other framings that value is written as given.
    if (framing == Framing::CloseDelimited) head += "close";
    else if (connection) head += *connection;
    else head += must_close ? "close" : "keep-alive";
    head += "\r\n\r\n";

    // The answer to HEAD has the same head as the full answer, Content-Length included, but no
    // body bytes follow.
    const bool is_head = iequals(req.method, "HEAD");

    // Head and an in-memory body leave in one gathered write, so a small answer is one
    // segment and never waits on the peer's delayed ACK.
    auto* bytes = std::get_if<ResponseBody::Bytes>(&resp.body.value);
    bool empty = std::holds_alternative<ResponseBody::Empty>(resp.body.value);
    if (!is_head && (bytes || empty)) {
        std::string_view data = bytes ? std::string_view(bytes->data) : std::string_view();
        // Declared outside the branch that fills it, because `pieces` holds only views and the
        // text must live until write_all is done.
        std::string chunk_hdr;
        std::vector<std::string_view> pieces{head};
        std::string_view body_step = "failed to write buffered response body";
        if (framing == Framing::ContentLength) {
            if (data.size() != length) {
                if (data.empty() && !bytes)
                    return std::unexpected(ResponseWriteError::body(
                        fmt::format("empty response body conflicts with content-length {}", length)));
                return std::unexpected(ResponseWriteError::body(fmt::format(
                    "buffered response body has {} bytes but content-length was {}", data.size(), length)));
            }
            pieces.push_back(data);
        } else if (framing == Framing::Chunked) {
            body_step = "failed to write chunked buffered response";
            if (!data.empty()) {
                chunk_hdr = chunk_header(data.size());
                pieces.insert(pieces.end(), {chunk_hdr, data, "\r\n"});
            }
            pieces.push_back(kLastChunk);
        } else {
            body_step = "failed to write close-delimited buffered response body";
            pieces.push_back(data);
        }
        if (auto w = conn.write_all(std::span<const std::string_view>(pieces)); !w) {
            // The number of bytes written tells which part failed: with a head of 200 bytes, 150
            // written is a header failure, while 200 or more is a body failure.
            std::string_view step = w.error().written < head.size() ? "failed to write response headers" : body_step;
            return std::unexpected(ResponseWriteError::io(fmt::format("{}: {}", step, w.error().error.message())));
        }
        return must_close;
    }

    // Reader and stream bodies arrive piece by piece, so the head goes out alone first; an error
    // in the body can then no longer change the status.
    if (auto w = write_io(conn, head, "failed to write response headers"); !w) return std::unexpected(w.error());
    if (is_head) return must_close;
    if (auto b = response_body::write_response_body(resp.body, conn, framing, length); !b)
        return std::unexpected(b.error());
    return must_close;
}

}  // namespace httplib
