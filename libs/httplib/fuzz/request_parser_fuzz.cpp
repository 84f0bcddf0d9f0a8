// libFuzzer target: the request parser fed from memory in arbitrary slices, including
// pipelined requests, plus the path and log helpers that see the same input.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httplib/head_parser.hpp"
#include "httplib/request_parser.hpp"
#include "httplib/router.hpp"

namespace {

// Serves the input in slices whose sizes come from a small generator seeded by the
// input itself; at the end either closes or times out.
class SliceConnection final : public httplib::Connection {
public:
    SliceConnection(std::string_view data, std::uint32_t seed, bool timeout_at_end)
        : data_(data), state_(seed | 1), timeout_at_end_(timeout_at_end) {}

    std::expected<std::size_t, httplib::IoError> read_some(std::span<char> buf) override {
        if (pos_ >= data_.size()) {
            if (timeout_at_end_) return std::unexpected(httplib::IoError{EAGAIN});
            return 0;
        }
        state_ = state_ * 1103515245u + 12345u;
        std::size_t want = 1 + static_cast<std::size_t>((state_ >> 8) % 600);
        std::size_t n = std::min({want, buf.size(), data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }
    std::expected<void, httplib::WriteFailure> write_all(std::span<const std::string_view> pieces) override {
        for (auto p : pieces) written += p.size();
        return {};
    }
    using Connection::write_all;

    std::size_t written = 0;

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    std::uint32_t state_;
    bool timeout_at_end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint32_t seed = data[0] | (data[1] << 8);
    const std::uint8_t flags = data[2];
    std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::uint64_t limit = (flags & 1) ? 64 : 16 * 1024 * 1024;

    SliceConnection conn(input, seed, (flags & 2) != 0);
    std::string pending;
    for (int i = 0; i < 64; ++i) {
        auto req = httplib::request_parser::parse_buffered_http_request(conn, pending, limit);
        if (!req) {
            (void)req.error().message();
            (void)req.error().canned_answer();
            break;
        }
        if (req->body.size() > limit) __builtin_trap();
        (void)httplib::request_parser::redacted_target(req->target);
        (void)httplib::request_parser::redacted_headers(req->headers);
        (void)httplib::route_label(req->path);
        for (std::size_t s = 0, e; s <= req->path.size(); s = e + 1) {
            e = req->path.find('/', s);
            if (e == std::string::npos) e = req->path.size();
            (void)httplib::decode_path_segment(std::string_view(req->path).substr(s, e - s));
        }
        (void)req->to_text();
    }

    // The head parser alone, on the raw input.
    (void)httplib::parse_request_head(input);

    // The chunked decoder alone, fed in two pieces.
    httplib::request_parser::ChunkedDecoder dec;
    std::string buf(input.substr(0, input.size() / 2));
    auto r = httplib::request_parser::decode_chunked(dec, buf, limit);
    if (r && *r == httplib::request_parser::ChunkProgress::Incomplete) {
        buf.append(input.substr(input.size() / 2));
        (void)httplib::request_parser::decode_chunked(dec, buf, limit);
    }
    if (dec.body.size() > limit) __builtin_trap();
    return 0;
}
