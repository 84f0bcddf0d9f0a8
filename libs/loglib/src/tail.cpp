// Reading the newest lines of a log file back, from its end, in 64 KiB chunks.

#include <fcntl.h>

#include <encoding/utf8.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log_internal.hpp"
#include "loglib/writer.hpp"

namespace loglib {

namespace {

constexpr std::uint64_t kChunk = 65536;
constexpr std::size_t kReadBuffer = 8192;

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string decode_lossy(std::string_view raw) { return encoding::utf8::lossy(raw); }

bool only_white_space(std::string_view s) { return detail::trim_unicode_space(s).empty(); }

// Whether the end of a line, whose first bytes may be continuation bytes of a
// character begun in the part not read yet, is white space only.
bool blank_tail(std::string_view s) {
    std::size_t skip = 0;
    while (skip < 3 && skip < s.size() && (static_cast<unsigned char>(s[skip]) & 0xC0) == 0x80) ++skip;
    return only_white_space(decode_lossy(s.substr(skip)));
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads [start, start + len) through a small buffer.
bool read_range(int fd, std::uint64_t start, std::uint64_t len, std::string& out, int* err) {
    out.resize(static_cast<std::size_t>(len));
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        *err = errno;
        return false;
    }
    std::size_t done = 0;
    while (done < len) {
        std::size_t want = std::min<std::size_t>(kReadBuffer, static_cast<std::size_t>(len) - done);
        ssize_t n = ::read(fd, out.data() + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        if (n == 0) break;  // the file shrank under us
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

}  // namespace

std::expected<TailLines, IoError> read_tail_lines(const std::string& path, std::uint64_t budget) {
    TailLines result;
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return std::unexpected(IoError(errno, path));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(IoError(errno, path));
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length == 0 || budget == 0) return result;

    std::uint64_t pos = length;
    std::string carry;  // the unfinished start of a line, from the chunk after
    std::string chunk;
    bool stopped = false;
    while (pos > 0 && !stopped) {
        const std::uint64_t start = pos > kChunk ? pos - kChunk : 0;
        int err = 0;
        if (!read_range(f.fd, start, pos - start, chunk, &err)) return std::unexpected(IoError(err, path));
        chunk.append(carry);
        carry.clear();

        std::vector<std::string_view> pieces;
        std::size_t from = 0;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i] == '\n') {
                pieces.emplace_back(chunk.data() + from, i - from);
                from = i + 1;
            }
        }
        pieces.emplace_back(chunk.data() + from, chunk.size() - from);

        std::size_t first = 0;
        if (start > 0) {
            carry.assign(pieces.front());
            first = 1;
        }
        for (std::size_t k = pieces.size(); k-- > first;) {
            std::string line = decode_lossy(pieces[k]);
            if (line.empty() || only_white_space(line)) continue;
            if (result.bytes + line.size() > budget) {
                result.refused = true;
                stopped = true;
                break;
            }
            result.bytes += line.size();
            result.lines.push_back(std::move(line));
        }
        // A carried piece already longer than what is left of the budget can
        // only be refused (decoding never shortens it) unless it is blank:
        // stop now instead of holding an ever longer line in memory.
        if (!stopped && result.bytes + carry.size() > budget && !blank_tail(carry)) {
            result.refused = true;
            stopped = true;
        }
        pos = start;
    }
    return result;
}

std::expected<std::vector<std::string>, IoError> read_recent_lines(const std::string& path, std::uint64_t budget) {
    TailLines collected;
    if (auto r = read_tail_lines(path, budget)) {
        collected = std::move(*r);
    } else if (r.error().errnum() != ENOENT) {
        return std::unexpected(r.error());
    }
    const std::string old = path + ".old";
    struct stat st {};
    if (collected.bytes < budget && !collected.refused && ::stat(old.c_str(), &st) == 0) {
        if (auto more = read_tail_lines(old, budget - collected.bytes)) {
            for (auto& l : more->lines) collected.lines.push_back(std::move(l));
        }
    }
    return std::move(collected.lines);
}

}  // namespace loglib
