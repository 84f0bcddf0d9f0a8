#pragma once
// Reading one request from a connection: head, framing, body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <common/clock.hpp>

#include "httplib/connection.hpp"
#include "httplib/request.hpp"

namespace httplib::request_parser {

// A head (request line and header lines) must end within this many buffered bytes;
// a chunk-size line and a trailer section each have the same bound.
inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kReadBytes = 4096;

// One read (at most `max_bytes`, default 4096) appended to `pending`. Returns the byte
// count, 0 at the end of the stream. A read time-out writes the canned 408 answer
// first and gives Timeout; any other failure gives Io.
std::expected<std::size_t, ParseError> read_more(Connection& conn, std::string& pending, std::string_view what,
                                                 std::size_t max_bytes = kReadBytes);

// Decoding state of one chunked body, kept between reads so that no byte is examined
// twice. Decoded bytes are taken off the front of the buffer as they are consumed.
struct ChunkedDecoder {
    enum class State { SizeLine, Data, DataEnd, LastChunk, Trailers, Done };
    State state = State::SizeLine;
    std::uint64_t remaining = 0;  // data bytes still due in the current chunk
    std::uint64_t total = 0;      // data bytes so far
    std::size_t scanned = 0;      // bytes of the current line / trailer section already searched
    std::string body;
};

enum class ChunkProgress { Complete, Incomplete };

// Runs the decoder over `buffer` (which starts where the previous call stopped) and
// removes what it consumed; on Complete, `dec.body` is the body and `buffer` holds the
// bytes that follow it.
std::expected<ChunkProgress, ParseError> decode_chunked(ChunkedDecoder& dec, std::string& buffer,
                                                        std::uint64_t body_limit);

// Path before the first "?", and the URL-decoded query map of what follows it.
std::pair<std::string, std::map<std::string, std::string>> split_target(std::string_view target);

// Headers for the debug log: name -> value text ("" when not UTF-8); "authorization"
// and "cookie" shown as "***"; the last of a repeated name wins.
std::map<std::string, std::string> redacted_headers(const std::vector<Header>& headers);

// The request target for logs: identifier-like path segments (tokens, session ids,
// UUIDs, numbers) and every query value blanked out.
std::string redacted_target(std::string_view target);

// The length of the request head at the front of `pending` (through its blank line), or
// 0 while it is incomplete. `scanned` carries how far an earlier call searched the same
// buffer, so that a head arriving byte by byte is searched once; reset it to 0 whenever
// bytes are taken off the front.
std::size_t find_head_end(std::string_view pending, std::size_t& scanned);

// How slowly a body may arrive. With a pace, a read that times out is not the end: the
// connection's read time-out only sets how often the pace is checked, and the body fails
// with Timeout (canned 408) when no byte came for `silence`, or when, measured over
// windows of at least `window`, fewer than `min_bytes` per `window` arrived.
struct BodyPace {
    std::shared_ptr<common::Clock> clock;
    std::uint64_t min_bytes = 10 * 1024;  // 0: no minimum rate
    std::chrono::milliseconds window{10000};
    std::chrono::milliseconds silence{120000};
};

// A parsed request head: the request without its body, and how the body is framed.
enum class BodyFraming { Length, Chunked };
struct ParsedHead {
    Request request;
    BodyFraming framing = BodyFraming::Length;
    std::uint64_t length = 0;  // Length framing: the declared length (0 without one)
};

// False only when the head holds neither "content-length" nor "transfer-encoding" in any
// letter case, so that its request surely has no body: a quick test, made before parsing.
bool may_declare_body(std::string_view head);

// Parses a complete head (request line through the blank line) and its framing headers.
// Writes nothing: the caller answers the error.
std::expected<ParsedHead, ParseError> parse_head(std::string_view head);

// Follows a body's arrival against a pace (see BodyPace).
class PaceMeter {
public:
    PaceMeter(const BodyPace& pace, std::uint64_t already);
    void arrived(std::size_t bytes);
    // The Timeout failure when no byte came for the pace's silence or the last window
    // closed below the minimum rate; nothing while the body keeps up.
    std::optional<ParseError> check();

private:
    const BodyPace* pace_;
    std::chrono::steady_clock::time_point window_start_{}, last_byte_{};
    std::uint64_t received_ = 0, at_window_start_ = 0;
};

// Gathers one body from bytes handed over as they arrive; it never reads itself, so a
// caller that must not block (the event loop) and one that may both use it.
class BodyCollector {
public:
    // PayloadTooLarge when the declared length is above `limit`.
    static std::expected<BodyCollector, ParseError> start(const ParsedHead& head, std::uint64_t limit);
    // Takes body bytes off the front of `pending`. Complete once the body is whole; the
    // bytes that follow it stay in `pending`.
    std::expected<ChunkProgress, ParseError> take(std::string& pending);
    // How many more bytes are due at least (0 when unknown).
    std::uint64_t due() const;
    // Body bytes held in memory now.
    std::size_t held() const;
    // Appends the bytes held to the file `fd` and lets them go; the body then continues
    // after them and take_body() gives only what came since. False on a write failure:
    // what was written stays spilled, the rest stays held.
    bool spill(int fd);
    std::uint64_t spilled() const { return spilled_; }
    std::string take_body();

private:
    BodyCollector(BodyFraming framing, std::uint64_t length, std::uint64_t limit)
        : framing_(framing), length_(length), limit_(limit) {}
    std::string& held_bytes() { return framing_ == BodyFraming::Chunked ? chunked_.body : body_; }
    BodyFraming framing_;
    std::uint64_t length_;
    std::uint64_t limit_;
    std::uint64_t spilled_ = 0;
    std::string body_;
    ChunkedDecoder chunked_;
};

// Reads one request. Leaves bytes of a following request in `pending`. On failure the
// canned answer (if the error has one) has already been written. Without a pace, the
// connection's read time-out ends a wait for the body.
std::expected<Request, ParseError> parse_buffered_http_request(Connection& conn, std::string& pending,
                                                               std::uint64_t body_limit,
                                                               const BodyPace* pace = nullptr);

}  // namespace httplib::request_parser
