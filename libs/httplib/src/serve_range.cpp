/*
 * Sends one regular file over a connection, whole or as a single byte range. The file is opened
 * and measured, choose_range decides between 200, 206 and 416, and the head is then written by
 * hand with the exact byte count. Small bodies are read into memory and leave with the head;
 * larger ones go out piece by piece from the open descriptor. Once the head is promised, a failure
 * can no longer become an error answer, so the connection is marked as cut short and the server's
 * worker does not keep it open.
 */
#include "httplib/serve_range.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "httplib/blocking.hpp"
#include "httplib/response.hpp"
#include "internal.hpp"

namespace httplib::serve::range {

namespace {

constexpr std::string_view kModule = "httplib::serve::range";
constexpr std::string_view kFunction = "serve_file_with_range";
// Both the size of the fallback buffer and the largest step between two progress reports.
constexpr std::size_t kPiece = 65536;
// Bodies up to this size are read first and leave with the head in one write.
constexpr std::size_t kInlineBody = 16384;

void warn(std::string_view message, std::initializer_list<detail::Field> fields) {
    if (detail::log_enabled(detail::Level::Warn))
        detail::log_fields(detail::Level::Warn, kModule, kFunction, message, fields);
}

// Digits with an optional leading plus. Anything left over, a minus sign or a value beyond 64 bits
// gives nothing, and choose_range then ignores the header.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Owns the descriptor so that each return below closes it. Copying is deleted because two owners
// would close the same number twice.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

}  // namespace

// Both ends of the result are inclusive. For a length of 1000, "bytes=0-99" gives 0 to 99,
// "bytes=900-" and "bytes=-100" give 900 to 999, and "bytes=1000-" cannot be satisfied. A header
// that is malformed, or that lists several ranges, is ignored and the whole file chosen.
RangeChoice choose_range(const Request& req, std::uint64_t length) {
    using K = RangeChoice::Kind;
    // For an empty file, length - 1 would wrap round to the largest value, so the end is set to 0.
    RangeChoice whole{K::Whole, 0, length == 0 ? 0 : length - 1};
    auto header = req.header("range");
    if (!header) return whole;
    if (length == 0) return {K::Unsatisfiable, 0, 0};
    std::string_view v = *header;
    if (utf8_error(v) || v.size() < 6 || !v.starts_with("bytes=") || v.find(',') != std::string_view::npos) return whole;
    std::string_view spec = v.substr(6);
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first = spec.substr(0, dash), second = spec.substr(dash + 1);
    if (!first.empty()) {
        auto start = parse_number(first);
        if (!start) return whole;
        std::optional<std::uint64_t> last;
        if (!second.empty()) {
            last = parse_number(second);
            if (!last) return whole;
        }
        // Tested before the end is worked out: from here on length - 1 is not below the start.
        if (*start >= length) return {K::Unsatisfiable, 0, 0};
        std::uint64_t end = last ? *last : length - 1;
        if (end < *start) return {K::Unsatisfiable, 0, 0};
        // An end past the file is clipped: "500-5000" of 1000 bytes becomes 500 to 999.
        return {K::Partial, *start, std::min(end, length - 1)};
    }
    auto n = parse_number(second);
    if (!n) return whole;
    if (*n == 0) return {K::Unsatisfiable, 0, 0};
    // A suffix longer than the file means all of it; the test keeps the subtraction from wrapping
    // below 0.
    return {K::Partial, *n > length ? 0 : length - *n, length - 1};
}

// False means that nothing was written and the caller can still answer. True means that an answer
// was begun, even if it then failed. Progress receives the position reached in the file, not the
// number of bytes sent.
bool serve_file_with_range(Connection& conn, const Request& req, const std::filesystem::path& path,
                           std::string_view content_type, std::optional<std::uint64_t> cache_max_age,
                           const Progress& progress) {
    const std::string path_text = path.string();
    // Open first and read the metadata of what was opened: one path lookup instead of
    // two, and the size belongs to the very file that is sent. When the open fails, a
    // second look tells a missing file (metadata) from one that cannot be opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the stat below may overwrite errno.
        int open_err = errno;
        struct stat probe {};
        if (::stat(path.c_str(), &probe) != 0) {
            std::string e = IoError{errno}.message();
            warn("failed to read file metadata", {{"path", path_text}, {"error", e}});
        } else {
            std::string e = IoError{open_err}.message();
            warn("failed to open file", {{"path", path_text}, {"error", e}});
        }
        return false;
    }
    FileCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::string e = IoError{errno}.message();
        warn("failed to read file metadata", {{"path", path_text}, {"error", e}});
        return false;
    }
    // A directory (or device, or pipe) has no byte length to serve: refuse it before
    // anything is written, so that the caller can still answer.
    if (!S_ISREG(st.st_mode)) {
        warn("failed to read file metadata", {{"path", path_text}, {"error", "not a regular file"}});
        return false;
    }
    // Fixed from here on: bytes appended later are not sent, and a file that shrinks shows up as
    // an early end of data.
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    RangeChoice choice = choose_range(req, length);

    if (choice.kind == RangeChoice::Kind::Unsatisfiable) {
        Response r;
        r.status = Status{416, "Range Not Satisfiable"};
        r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", length));
        if (auto w = write_response_head(conn, req, r); !w) {
            std::string e = w.error().message();
            warn("failed to write range error response", {{"path", path_text}, {"error", e}});
            conn.mark_answer_cut_short();
        }
        return true;
    }

    const bool partial = choice.kind == RangeChoice::Kind::Partial;
    const std::uint64_t start = choice.start;
    // The end is inclusive, so 900 to 999 is 100 bytes. An empty file needs its own case, since
    // its 0 to 0 would count as 1.
    const std::uint64_t count = length == 0 ? 0 : choice.end - choice.start + 1;
    std::string head = fmt::format("{} {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n"
                                   "Connection: {}\r\n",
                                   version_text(req.version), partial ? 206 : 200, partial ? "Partial Content" : "OK",
                                   content_type, count, request_wants_close(req) ? "close" : "keep-alive");
    if (partial) head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", start, choice.end, length);
    if (cache_max_age) head += fmt::format("Cache-Control: public, max-age={}\r\n", *cache_max_age);
    head += "\r\n";

    const bool is_head = iequals(req.method, "HEAD");
    std::uint64_t sent = 0;

    // A HEAD request skips this branch and returns once its head is written, still with the
    // Content-Length a GET would have.
    if (!is_head && count > 0 && count <= kInlineBody) {
        // Small body: read it first so head and body leave in one write.
        char small[kInlineBody];
        std::size_t have = 0;
        std::optional<std::string> read_error;
        while (have < count) {
            // pread takes its own offset, so the loop resumes after a short read at start + have
            // without moving a shared file position.
            ssize_t n = ::pread(fd, small + have, static_cast<std::size_t>(count) - have,
                                static_cast<off_t>(start + have));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                read_error = IoError{errno}.message();
                break;
            }
            // End of file before `count` bytes: the file has become shorter since it was measured.
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        // Sent even when the read came up short; the cut-short mark below then tells the server
        // that fewer bytes followed than the head declared.
        std::string_view pieces[] = {head, std::string_view(small, have)};
        auto w = conn.write_all(std::span<const std::string_view>(pieces));
        if (!w) {
            std::string e = w.error().error.message();
            // The number of bytes written tells whether the failure struck in the head or in the
            // body.
            if (w.error().written < head.size()) warn("failed to write file response headers", {{"path", path_text}, {"error", e}});
            else warn("failed to write file response body", {{"path", path_text}, {"error", e}});
            conn.mark_answer_cut_short();
            return true;
        }
        // A range of 900 to 999 reports 1000 when it is complete.
        if (have > 0 && progress) progress(start + have);
        if (have < count) conn.mark_answer_cut_short();
        if (read_error) {
            warn("failed to read file", {{"path", path_text}, {"error", *read_error}});
        } else if (have < count) {
            std::string rem = std::to_string(count - have);
            warn("file ended before advertised content length", {{"path", path_text}, {"remaining", rem}});
        }
        return true;
    }

    // Larger bodies: the head and the file data leave together in full segments.
    struct Cork {
        // The destructor takes the cork out on each return path, so a last partial segment is not
        // left held back.
        Connection& c;
        explicit Cork(Connection& conn) : c(conn) { c.set_cork(true); }
        ~Cork() { c.set_cork(false); }
    } cork(conn);
    if (auto w = conn.write_all(head); !w) {
        std::string e = w.error().error.message();
        warn("failed to write file response headers", {{"path", path_text}, {"error", e}});
        conn.mark_answer_cut_short();
        return true;
    }
    if (is_head) return true;

    std::string buf;  // only used by transports without a zero-copy path
    // A body of this size outlasts what the socket holds: the send waits on the peer's reading.
    PeerWait wait;
    wait.begin();
    // Each turn may send less than it asked for, so both the offset and the remainder follow from
    // `sent`. With a listener, 100000 bytes go as 65536 and then 34464 when each call takes its
    // full piece.
    while (sent < count) {
        // Progress is reported every 64 KiB; without a listener the kernel may take the
        // rest in one go (zero-copy transports use no buffer either way).
        std::uint64_t piece = progress ? kPiece : std::max<std::uint64_t>(kPiece, std::uint64_t{1} << 30);
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, piece));
        if (buf.empty()) buf.resize(kPiece);
        auto n = conn.send_file_piece(fd, start + sent, want, std::span<char>(buf.data(), buf.size()));
        if (!n) {
            std::string e = n.error().error.message();
            // The failure says which side broke: reading the file or writing to the peer. Either
            // way the head is already out, so the answer is cut short.
            if (n.error().side == SendFileFailure::Side::Read) warn("failed to read file", {{"path", path_text}, {"error", e}});
            else warn("failed to write file response body", {{"path", path_text}, {"error", e}});
            conn.mark_answer_cut_short();
            return true;
        }
        // No progress means the file ended early; without this return the loop would not finish.
        if (*n == 0) {
            std::string rem = std::to_string(count - sent);
            warn("file ended before advertised content length", {{"path", path_text}, {"remaining", rem}});
            conn.mark_answer_cut_short();
            return true;
        }
        sent += *n;
        if (progress) progress(start + sent);
    }
    return true;
}

}  // namespace httplib::serve::range
