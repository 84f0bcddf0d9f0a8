#pragma once
// Responses, their bodies (bytes, a reader, or a stream fed by another thread) and
// the writer that puts them on a connection with the right framing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <common/channel.hpp>

#include "httplib/connection.hpp"
#include "httplib/request.hpp"

namespace httplib {

struct Status {
    std::uint16_t code = 200;
    std::string reason = "OK";
};

// A readable source for a Reader body; read returns 0 at its end, or an error text.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::expected<std::size_t, std::string> read(std::span<char> buf) = 0;
};

struct StreamMessage {
    enum class Kind { Data, Error, End };
    Kind kind = Kind::Data;
    std::string bytes;  // Data: the chunk; Error: the text
};

// Receiving end of a stream body; dropping it tells the producer that nobody listens.
class StreamReceiver {
public:
    explicit StreamReceiver(std::shared_ptr<common::Channel<StreamMessage>> ch) : ch_(std::move(ch)) {}
    StreamReceiver(StreamReceiver&&) noexcept = default;
    StreamReceiver& operator=(StreamReceiver&& o) noexcept;
    ~StreamReceiver();
    common::Channel<StreamMessage>& channel() { return *ch_; }

private:
    std::shared_ptr<common::Channel<StreamMessage>> ch_;
};

// Rust-like display of a duration: "75s", "250ms", "1.5s".
std::string format_duration(std::chrono::nanoseconds d);

class StreamConfigError {
public:
    enum class Kind { CapacityZero, CapacityTooLarge, ChunkZero, IdleTimeoutZero, ChunkTooLarge };
    StreamConfigError(Kind k, std::size_t value = 0) : kind_(k), value_(value) {}
    Kind kind() const { return kind_; }
    std::string message() const;

private:
    Kind kind_;
    std::size_t value_;
};

class StreamSendError {
public:
    enum class Kind { EmptyChunk, ChunkTooLarge, ReceiverDisconnected };
    StreamSendError(Kind k, std::size_t size = 0, std::size_t max = 0) : kind_(k), size_(size), max_(max) {}
    Kind kind() const { return kind_; }
    std::string message() const;

private:
    Kind kind_;
    std::size_t size_, max_;
};

class StreamRecvError {
public:
    enum class Kind { TimedOut, Disconnected };
    StreamRecvError(Kind k, std::chrono::nanoseconds waited = {}) : kind_(k), waited_(waited) {}
    Kind kind() const { return kind_; }
    std::string message() const;

private:
    Kind kind_;
    std::chrono::nanoseconds waited_;
};

inline constexpr std::size_t kMaxStreamCapacity = 1024;
inline constexpr std::size_t kMaxStreamChunkBytes = 1048576;

struct StreamSettings {
    std::size_t channel_capacity = 16;
    std::size_t max_chunk_bytes = 65536;
    std::chrono::nanoseconds stream_idle_timeout = std::chrono::seconds(75);

    static std::expected<StreamSettings, StreamConfigError> create(std::size_t channel_capacity,
                                                                   std::size_t max_chunk_bytes);
    std::expected<StreamSettings, StreamConfigError> with_idle_timeout(std::chrono::nanoseconds t) const;
};

// The producer's end of a stream body; movable to another thread.
class ResponseStreamSender {
public:
    ResponseStreamSender(std::shared_ptr<common::Channel<StreamMessage>> ch, std::size_t max_chunk_bytes)
        : ch_(std::move(ch)), max_chunk_bytes_(max_chunk_bytes) {}
    ResponseStreamSender(ResponseStreamSender&&) noexcept = default;
    ResponseStreamSender& operator=(ResponseStreamSender&& o) noexcept;
    ~ResponseStreamSender();  // without finish: the producer has disconnected

    std::expected<void, StreamSendError> send(std::string chunk);
    // Sends an error that ends the stream as failed.
    std::expected<void, StreamSendError> fail(std::string text);
    // Sends End and lets go of the channel.
    std::expected<void, StreamSendError> finish();

private:
    std::shared_ptr<common::Channel<StreamMessage>> ch_;
    std::size_t max_chunk_bytes_;
};

struct ResponseBody {
    struct Empty {};
    struct Bytes {
        std::string data;
    };
    struct Reader {
        std::unique_ptr<BodySource> source;
        std::optional<std::uint64_t> content_length;
        std::size_t buffer_size = 65536;
    };
    struct Stream {
        StreamReceiver receiver;
        std::optional<std::uint64_t> content_length;
        std::size_t channel_capacity = 0;
        std::size_t max_chunk_bytes = 0;
        std::chrono::nanoseconds stream_idle_timeout{};
    };
    std::variant<Empty, Bytes, Reader, Stream> value;

    static ResponseBody empty() { return {Empty{}}; }
    static ResponseBody bytes(std::string b) { return {Bytes{std::move(b)}}; }
    static ResponseBody reader(std::unique_ptr<BodySource> src, std::optional<std::uint64_t> length,
                               std::size_t buffer_size = 65536) {
        return {Reader{std::move(src), length, buffer_size}};
    }
    // The body and the producer's sender.
    static std::pair<ResponseBody, ResponseStreamSender> stream(const StreamSettings& s,
                                                                std::optional<std::uint64_t> content_length);

    // "Empty", "Bytes", "Reader" or "Stream".
    std::string_view kind_name() const;
    // A debugging view; Bytes shows only its length.
    std::string debug_text() const;
    // The bytes held in memory, or the kind name "stream" / "reader".
    std::expected<std::string, std::string> into_bytes() &&;
};

class ResponseWriteError {
public:
    enum class Kind { Io, InvalidHeaderName, InvalidHeaderValue, ContentLengthWithChunked, DuplicateConnection, Body };
    static ResponseWriteError io(std::string msg) { return {Kind::Io, {}, std::move(msg)}; }
    static ResponseWriteError invalid_header_name(std::string name) { return {Kind::InvalidHeaderName, std::move(name), {}}; }
    static ResponseWriteError invalid_header_value(std::string name, std::string msg) {
        return {Kind::InvalidHeaderValue, std::move(name), std::move(msg)};
    }
    static ResponseWriteError content_length_with_chunked() { return {Kind::ContentLengthWithChunked, {}, {}}; }
    static ResponseWriteError duplicate_connection() { return {Kind::DuplicateConnection, {}, {}}; }
    static ResponseWriteError body(std::string msg) { return {Kind::Body, {}, std::move(msg)}; }

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const std::string& detail() const { return msg_; }
    std::string message() const;

private:
    ResponseWriteError(Kind k, std::string name, std::string msg)
        : kind_(k), name_(std::move(name)), msg_(std::move(msg)) {}
    Kind kind_;
    std::string name_;
    std::string msg_;
};

struct Response {
    ResponseBody body;
    std::vector<std::pair<std::string, std::string>> headers;
    Status status;

    // text/plain; charset=utf-8 with its Content-Length.
    static Response text(Status status, std::string text);
    // 200 with application/json.
    static Response json_bytes(std::string bytes);
    static Response json_bytes_with_status(Status status, std::string bytes);
    // Content-Length 0 and no body.
    static Response empty(Status status);
    // `to_json` turns the value into compact JSON text or fails; a failure answers 500.
    template <typename T, typename ToJson>
    static Response json(Status status, const T& value, ToJson&& to_json) {
        std::string out;
        out.reserve(128);
        if (to_json(value, out)) return json_bytes_with_status(std::move(status), std::move(out));
        return json_bytes_with_status(Status{500, "Internal Server Error"},
                                      std::string(R"({"error":"failed to serialize response"})"));
    }

    // First header with this name, ignoring ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;

    // The buffered response as bytes (status line, headers with a Content-Length and a
    // Connection header when missing, blank line, body). Fails with "stream" / "reader".
    std::expected<std::string, std::string> to_bytes(Version version, bool close) const;
    std::expected<std::string, std::string> to_bytes_for(const Request& req) const;
    std::expected<std::string, std::string> to_bytes_keep_alive(bool close) const;
    std::expected<std::string, std::string> to_bytes_closing() const;
};

std::string status_line(const Status& status, Version version);
std::string status_line_http11(const Status& status);

// True when a "connection" header of the request says close, or when an HTTP/1.0
// request does not ask for keep-alive.
bool request_wants_close(const Request& req);
// The response's own "connection" pieces first (close / keep-alive), then the request.
bool should_close(const Response& resp, const Request& req);

// Writes the whole answer (head in one write, then the body in its framing) and
// returns whether the connection must be closed afterwards. The body is consumed.
std::expected<bool, ResponseWriteError> write_response_head(Connection& conn, const Request& req, Response& resp);

namespace response_body {

enum class Framing { ContentLength, Chunked, CloseDelimited };

std::expected<void, ResponseWriteError> write_response_body(ResponseBody& body, Connection& conn, Framing framing,
                                                            std::uint64_t expected_length);

}  // namespace response_body

}  // namespace httplib
