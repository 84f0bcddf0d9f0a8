/*
 * Sends one file to the server in chunks, following the offset the server reports as staged. The
 * file is opened once and read by position, so a chunk can be read again when the server asks for
 * an earlier offset. Local read failures and server refusals both come back as an UploadError.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/upload/upload.hpp"

namespace pixorafe::sync::http {

namespace {

// An unreadable file is an entry error, so it does not pause the rest of the queue.
upload::UploadError read_error(const std::filesystem::path& path, int err) {
    return upload::UploadError::entry(fmt::format("read {}: {}", path.string(), std::strerror(err)));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is disabled because two owners would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly buf.size() bytes at `offset`; a file that got shorter is an error.
std::expected<void, int> read_at(int fd, std::span<char> buf, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // End of file before the buffer is full sets no errno, so EIO stands in for it.
        if (n == 0) return std::unexpected(EIO);
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<void, upload::UploadError> upload_blob(const RemoteClient& c, const std::filesystem::path& path,
                                                     std::string_view cls, std::string_view hash,
                                                     std::size_t chunk_size, const std::atomic<bool>* stop) {
    // A chunk size of 0 would divide by zero below and never advance.
    const std::size_t size = std::max<std::size_t>(chunk_size, 1);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(read_error(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(read_error(path, EISDIR));
    // The length is fixed here: bytes appended later are not sent.
    const std::uint64_t len = static_cast<std::uint64_t>(st.st_size);

    // A server that keeps answering "staged" without reaching the end must not keep the
    // worker here: every chunk may be sent twice, plus two requests to spare.
    const std::uint64_t chunks = std::max<std::uint64_t>(1, (len + size - 1) / size);
    const std::uint64_t limit = upload_request_limit(chunks);

    // Never larger than the file, so a small blob does not allocate a full chunk.
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, len)));
    std::uint64_t offset = 0;
    for (std::uint64_t requests = 0; requests < limit; ++requests) {
        if (stop && stop->load(std::memory_order_relaxed)) return std::unexpected(upload::UploadError::stopped());
        const std::uint64_t end = std::min<std::uint64_t>(len, offset + size);
        std::span<char> chunk(buf.data(), static_cast<std::size_t>(end - offset));
        if (auto rd = read_at(fd.get(), chunk, offset); !rd) return std::unexpected(read_error(path, rd.error()));
        // With 10 bytes and chunks of 4, the offsets are 0, 4 and 8, and only 8 + 4 >= 10 marks
        // the last, 2-byte chunk. An empty file sends one empty last chunk.
        const bool last = offset + size >= len;
        auto r = upload_blob_chunk(c, cls, hash, offset, chunk, last);
        if (!r) return std::unexpected(upload::UploadError::from_sync(r.error()));
        if (r->kind == UploadChunkResult::Kind::Done) return {};
        // The server's count decides the next offset, even backwards; the cap at len keeps end -
        // offset from wrapping.
        offset = std::min<std::uint64_t>(r->staged, len);
    }
    return std::unexpected(upload::UploadError::entry(
        SyncError::server(fmt::format("blob upload did not finish after {} requests", limit)).message()));
}

}  // namespace pixorafe::sync::http
