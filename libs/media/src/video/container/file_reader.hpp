/*
 * Serves byte reads at any file position and closes the descriptor it was given when it is
 * destroyed. Seeking only changes a number; the next read takes its bytes from the buffered window
 * if the position falls inside it, and otherwise fetches them from the descriptor at that
 * position. Errors come back as the system's message text.
 */
#pragma once
// A read buffer of 8192 bytes over a file descriptor, with seeking.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace media::video::container {

inline std::string errno_text(int err) { return std::system_category().message(err); }

class FileReader {
public:
    explicit FileReader(int fd) : fd_(fd), buf_(8192) {}
    // The source is left with -1, so its destructor does not close the descriptor that the new
    // object now owns.
    FileReader(FileReader&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), pos_(o.pos_), buf_(std::move(o.buf_)), buf_start_(o.buf_start_), buf_len_(o.buf_len_) {}
    FileReader& operator=(FileReader&&) = delete;
    ~FileReader() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::uint64_t tell() const { return pos_; }
    void seek(std::uint64_t pos) { pos_ = pos; }
    // Moves the descriptor's own offset to the end. The reads are not disturbed, because pread
    // takes its position from pos_.
    std::expected<std::uint64_t, std::string> size() const {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) return std::unexpected(errno_text(errno));
        return std::uint64_t(end);
    }

    // Reads up to out.size() bytes at the position (fewer only at the end of the file).
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
                const std::size_t from = std::size_t(pos_ - buf_start_);
                const std::size_t n = std::min(out.size() - done, buf_len_ - from);
                std::memcpy(out.data() + done, buf_.data() + from, n);
                done += n;
                pos_ += n;
                continue;
            }
            const std::size_t want = out.size() - done;
            // A request at least as large as the buffer goes straight into the caller's memory and
            // leaves the buffered window as it was. A smaller one fills the buffer, and the next
            // turn of the loop copies from it.
            if (want >= buf_.size()) {
                auto n = pread_some(out.data() + done, want);
                if (!n) return std::unexpected(n.error());
                if (*n == 0) break;
                done += *n;
                pos_ += *n;
                continue;
            }
            auto n = pread_some(buf_.data(), buf_.size());
            if (!n) return std::unexpected(n.error());
            buf_start_ = pos_;
            buf_len_ = *n;
            if (*n == 0) break;
        }
        return done;
    }

private:
    // Repeats a call interrupted by a signal. It may return fewer bytes than asked, which is why
    // read loops; 0 means the end of the file.
    std::expected<std::size_t, std::string> pread_some(std::uint8_t* p, std::size_t n) {
        for (;;) {
            const ssize_t r = ::pread(fd_, p, n, off_t(pos_));
            if (r >= 0) return std::size_t(r);
            if (errno != EINTR) return std::unexpected(errno_text(errno));
        }
    }

    int fd_ = -1;
    std::uint64_t pos_ = 0;
    std::vector<std::uint8_t> buf_;
    std::uint64_t buf_start_ = 0;
    std::size_t buf_len_ = 0;
};

}  // namespace media::video::container
