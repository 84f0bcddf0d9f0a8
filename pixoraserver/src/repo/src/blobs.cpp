#include "pixoraserver_repo/blobs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace pixoraserver::repo {

namespace fs = std::filesystem;

std::string_view blob_class_name(BlobClass c) {
    switch (c) {
        case BlobClass::Orig: return "orig";
        case BlobClass::Avif: return "avif";
        case BlobClass::Mkv: return "mkv";
        case BlobClass::Thumb: return "thumb";
        case BlobClass::Preview: return "preview";
    }
    return "orig";
}

std::optional<BlobClass> parse_blob_class(std::string_view name) {
    for (auto c : kBlobClasses)
        if (blob_class_name(c) == name) return c;
    return std::nullopt;
}

namespace blobs {

bool is_valid_hash(std::string_view hash) {
    if (hash.size() != 64) return false;
    return std::all_of(hash.begin(), hash.end(),
                       [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

namespace {
RepoResult<void> check_hash(std::string_view hash) {
    if (!is_valid_hash(hash)) return std::unexpected(RepoError::invalid(fmt::format("bad blob hash: {}", hash)));
    return {};
}
}  // namespace

RepoResult<fs::path> staging_path(const fs::path& root, BlobClass c, std::string_view hash) {
    if (auto r = check_hash(hash); !r) return std::unexpected(r.error());
    return root / "staging" / blob_class_name(c) / std::string(hash);
}

RepoResult<fs::path> blob_path(const fs::path& root, BlobClass c, std::string_view hash) {
    if (auto r = check_hash(hash); !r) return std::unexpected(r.error());
    return root / "blobs" / blob_class_name(c) / std::string(hash);
}

RepoResult<fs::path> user_staging_path(const fs::path& root, std::string_view user, BlobClass c,
                                       std::string_view hash) {
    if (auto r = check_hash(hash); !r) return std::unexpected(r.error());
    if (user.empty()) return std::unexpected(RepoError::invalid("staging: no user"));
    // The prefix keeps a user's directory apart from any shared staging file (named by a hash).
    const std::string dir = "u-" +
        hex_encode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(user.data()), user.size()));
    return root / "staging" / blob_class_name(c) / dir / std::string(hash);
}

RepoResult<void> ensure_parent_dir(const fs::path& path) {
    std::error_code ec;
    auto parent = path.parent_path();
    if (parent.empty()) return {};
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(RepoError::io_errno(ec.value()));
    return {};
}

}  // namespace blobs

namespace {

constexpr std::size_t kHashPiece = 65536;
// An append or commit retries when the staging file it locked was committed or replaced
// meanwhile; this bounds the retries.
constexpr int kLockAttempts = 64;

// An open file descriptor, closed (and its lock released) on destruction.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

RepoResult<void> lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(RepoError::io_errno(errno));
    }
    return {};
}

// Whether the locked descriptor is still the file at `path` (not renamed into the blob
// store or removed by a commit while this caller waited for the lock).
bool still_at_path(int fd, const fs::path& path) {
    struct stat a{}, b{};
    if (::fstat(fd, &a) != 0) return false;
    if (::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool path_exists(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Only a file holds a blob's bytes: a directory or the like at its name stores nothing.
bool blob_stored(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

RepoError kept_changing() { return RepoError::io("the staging file kept changing under concurrent uploads"); }

// Marks the stored blob at `path` as committed now (the sweep spares young unreferenced
// blobs); false when no blob is stored there. The mark is made under a shared lock on the
// blob file: the sweep removes a blob only under the exclusive lock, after reading its age
// again, so a blob marked here is not removed by a sweep that judged it old just before.
RepoResult<bool> refresh_stored(const fs::path& path) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        Fd fd(open_retry(path.c_str(), O_RDONLY));
        if (!fd) {
            if (errno == ENOENT) return false;
            return std::unexpected(RepoError::io_errno(errno));
        }
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(RepoError::io_errno(errno));
        if (!S_ISREG(st.st_mode)) return false;
        while (::flock(fd.get(), LOCK_SH) != 0) {
            if (errno != EINTR) return std::unexpected(RepoError::io_errno(errno));
        }
        if (!still_at_path(fd.get(), path)) continue;  // removed (or replaced) meanwhile
        if (::futimens(fd.get(), nullptr) != 0) return std::unexpected(RepoError::io_errno(errno));
        return true;
    }
    return std::unexpected(kept_changing());
}

// Whether a blob is stored at `path`, marked as committed now on the way, for a caller that
// stores the blob when it is missing. A mark that fails (a read-only store, say) leaves a
// blob that is there counted as stored.
bool stored_marking(const fs::path& path) {
    auto kept = refresh_stored(path);
    return kept ? *kept : blob_stored(path);
}

RepoResult<void> write_all(int fd, std::span<const unsigned char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(RepoError::io_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of an open file from its start, read in pieces; lower-case hex.
RepoResult<std::string> hash_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(RepoError::io("sha256 initialisation failed"));
    std::vector<unsigned char> buf(kHashPiece);
    off_t offset = 0;
    while (true) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(RepoError::io_errno(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return hex_encode(std::span<const unsigned char>(digest, len));
}

// The commit proper, run while the caller holds the lock on `fd`, the staging file at
// `staging`: no append can reach the file between the hash check and the rename. `known`
// is the content's digest when the caller hashed it on the way in.
//
// The bytes are checked also when the blob is stored already (the one copy is then kept):
// a commit vouches that its uploader held these bytes.
RepoResult<void> commit_locked(int fd, const fs::path& staging, const fs::path& blob, std::string_view hash,
                               std::optional<std::string> known = std::nullopt) {
    RepoResult<std::string> digest = known ? RepoResult<std::string>(std::move(*known)) : hash_fd(fd);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != hash) {
        if (::unlink(staging.c_str()) != 0) return std::unexpected(RepoError::io_errno(errno));
        return std::unexpected(RepoError::blob_mismatch(std::string(hash)));
    }
    // A blob swept away meanwhile is stored again from these bytes.
    if (stored_marking(blob)) {
        (void)::unlink(staging.c_str());
        return {};
    }
    if (auto r = blobs::ensure_parent_dir(blob); !r) return r;
    // The content must be on disk before the name that vouches for it.
    if (::fdatasync(fd) != 0) return std::unexpected(RepoError::io_errno(errno));
    (void)::futimens(fd, nullptr);
    if (::rename(staging.c_str(), blob.c_str()) != 0) return std::unexpected(RepoError::io_errno(errno));
    return {};
}

}  // namespace

RepoResult<std::uint64_t> FileBlobStore::staged_len(BlobClass c, std::string_view hash) {
    auto path = blobs::staging_path(root_, c, hash);
    if (!path) return std::unexpected(path.error());
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

RepoResult<std::uint64_t> FileBlobStore::write_staged_chunk(BlobClass c, std::string_view hash,
                                                            std::span<const unsigned char> bytes) {
    auto path = blobs::staging_path(root_, c, hash);
    if (!path) return std::unexpected(path.error());
    if (auto r = blobs::ensure_parent_dir(*path); !r) return std::unexpected(r.error());
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        Fd fd(open_retry(path->c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644));
        if (!fd) return std::unexpected(RepoError::io_errno(errno));
        if (auto r = lock_exclusive(fd.get()); !r) return std::unexpected(r.error());
        if (!still_at_path(fd.get(), *path)) continue;  // committed or removed meanwhile: start a new file
        if (auto r = write_all(fd.get(), bytes); !r) return std::unexpected(r.error());
        off_t end = ::lseek(fd.get(), 0, SEEK_END);
        if (end < 0) return std::unexpected(RepoError::io_errno(errno));
        return static_cast<std::uint64_t>(end);
    }
    return std::unexpected(kept_changing());
}

RepoResult<void> FileBlobStore::commit_staged(BlobClass c, std::string_view hash) {
    auto blob = blobs::blob_path(root_, c, hash);
    if (!blob) return std::unexpected(blob.error());
    auto staging = blobs::staging_path(root_, c, hash);
    if (!staging) return std::unexpected(staging.error());
    if (stored_marking(*blob)) {
        (void)::unlink(staging->c_str());
        return {};
    }
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        Fd fd(open_retry(staging->c_str(), O_RDONLY));
        if (!fd) {
            // A concurrent commit of the same upload may have stored it already.
            if (blob_stored(*blob)) return {};
            return std::unexpected(RepoError::not_found("no staged upload for this hash"));
        }
        if (auto r = lock_exclusive(fd.get()); !r) return r;
        if (!still_at_path(fd.get(), *staging)) continue;
        return commit_locked(fd.get(), *staging, *blob, hash);
    }
    return std::unexpected(kept_changing());
}

RepoResult<FileBlobStore::StageStep> FileBlobStore::stage_chunk(BlobClass c, std::string_view hash,
                                                                std::uint64_t offset,
                                                                std::span<const unsigned char> bytes, bool commit) {
    auto staging = blobs::staging_path(root_, c, hash);
    if (!staging) return std::unexpected(staging.error());
    return stage_at(*staging, c, hash, offset, bytes, commit, false);
}

RepoResult<FileBlobStore::StageStep> FileBlobStore::stage_chunk_for(std::string_view user, BlobClass c,
                                                                    std::string_view hash, std::uint64_t offset,
                                                                    std::span<const unsigned char> bytes,
                                                                    bool commit) {
    auto staging = blobs::user_staging_path(root_, user, c, hash);
    if (!staging) return std::unexpected(staging.error());
    return stage_at(*staging, c, hash, offset, bytes, commit, true);
}

RepoResult<FileBlobStore::StageStep> FileBlobStore::stage_at(const fs::path& staging, BlobClass c,
                                                             std::string_view hash, std::uint64_t offset,
                                                             std::span<const unsigned char> bytes, bool commit,
                                                             bool needs_bytes) {
    auto blob = blobs::blob_path(root_, c, hash);
    if (!blob) return std::unexpected(blob.error());
    const bool creates = offset == 0 && !bytes.empty();
    if (creates) {
        if (auto r = blobs::ensure_parent_dir(staging); !r) return std::unexpected(r.error());
    }
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        Fd fd(open_retry(staging.c_str(), O_RDWR | O_APPEND | (creates ? O_CREAT : 0), 0644));
        if (!fd) {
            if (errno != ENOENT) return std::unexpected(RepoError::io_errno(errno));
            // Nothing staged, and this request appends nothing.
            if (offset != 0 || !commit) return StageStep{false, 0};
            if (needs_bytes) return std::unexpected(RepoError::not_found("no staged upload for this hash"));
            if (auto r = commit_staged(c, hash); !r) return std::unexpected(r.error());
            return StageStep{true, 0};
        }
        if (auto r = lock_exclusive(fd.get()); !r) return std::unexpected(r.error());
        if (!still_at_path(fd.get(), staging)) continue;  // committed or removed meanwhile
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(RepoError::io_errno(errno));
        auto len = static_cast<std::uint64_t>(st.st_size);
        if (len != offset) return StageStep{false, len};
        if (!bytes.empty()) {
            if (auto r = write_all(fd.get(), bytes); !r) return std::unexpected(r.error());
            len += bytes.size();
        }
        if (!commit) return StageStep{false, len};
        if (auto r = commit_locked(fd.get(), staging, *blob, hash); !r) return std::unexpected(r.error());
        return StageStep{true, len};
    }
    return std::unexpected(kept_changing());
}

RepoResult<void> FileBlobStore::put(BlobClass c, std::string_view hash, std::span<const unsigned char> bytes) {
    auto blob = blobs::blob_path(root_, c, hash);
    if (!blob) return std::unexpected(blob.error());
    if (stored_marking(*blob)) return {};
    auto staging = blobs::staging_path(root_, c, hash);
    if (!staging) return std::unexpected(staging.error());
    if (auto r = blobs::ensure_parent_dir(*staging); !r) return r;
    // The whole put holds the staging file's lock: an earlier partial upload is replaced,
    // and no concurrent append can mix into the bytes being stored.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        Fd fd(open_retry(staging->c_str(), O_RDWR | O_CREAT, 0644));
        if (!fd) return std::unexpected(RepoError::io_errno(errno));
        if (auto r = lock_exclusive(fd.get()); !r) return r;
        if (!still_at_path(fd.get(), *staging)) continue;
        if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(RepoError::io_errno(errno));
        if (auto r = write_all(fd.get(), bytes); !r) {
            // The part written is of no use (a put starts over) and would hold the disk space
            // that it ran out of. Only the file this put holds: the staging sweep may have
            // replaced it meanwhile.
            if (still_at_path(fd.get(), *staging)) (void)::unlink(staging->c_str());
            return r;
        }
        // Nor are the bytes of a put whose blob could not take its name.
        auto r = commit_locked(fd.get(), *staging, *blob, hash);
        if (!r && still_at_path(fd.get(), *staging)) (void)::unlink(staging->c_str());
        return r;
    }
    return std::unexpected(kept_changing());
}

// ---- BlobWriter ----

// The writer's SHA-256. A large piece is hashed by a helper thread of the writer's own while
// the calling thread writes the same bytes, so a streamed blob costs the slower of the two
// rather than their sum; `write` returns only once both are done with the caller's bytes.
struct BlobWriter::Hasher {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};

    ~Hasher() {
        if (!helper.joinable()) return;
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        cv.notify_all();
        helper.join();
    }

    void update(std::span<const unsigned char> bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }

    // Starts hashing `bytes` on the helper; `wait` blocks until that is done.
    void post(std::span<const unsigned char> bytes) {
        if (!helper.joinable()) helper = std::thread([this] { run(); });
        {
            std::lock_guard lock(mu);
            job = bytes;
            busy = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !busy; });
    }

private:
    void run() {
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return busy || stop; });
            if (!busy) return;
            const auto bytes = job;
            lock.unlock();
            update(bytes);
            lock.lock();
            busy = false;
            cv.notify_all();
        }
    }

    std::thread helper;
    std::mutex mu;
    std::condition_variable cv;
    std::span<const unsigned char> job;
    bool busy = false;
    bool stop = false;
};

namespace {
// Write-back of a streamed blob starts every this many bytes, so that the commit's
// fdatasync finds most of the file on its way to the disk already.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;
// Pieces from this size on are hashed beside their write; smaller ones in line.
constexpr std::size_t kHashBesideFrom = 256 * 1024;
}  // namespace

BlobWriter::BlobWriter(int fd, fs::path staging, fs::path blob, std::string hash)
    : fd_(fd), staging_(std::move(staging)), blob_(std::move(blob)), hash_(std::move(hash)),
      hasher_(std::make_unique<Hasher>()) {}

BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), staging_(std::move(other.staging_)), blob_(std::move(other.blob_)),
      hash_(std::move(other.hash_)), hasher_(std::move(other.hasher_)), written_(other.written_),
      flushed_(other.flushed_) {}

BlobWriter::~BlobWriter() { discard(); }

void BlobWriter::discard() {
    if (fd_ < 0) return;
    // Only the file this writer holds: the staging sweep may have replaced it meanwhile.
    if (still_at_path(fd_, staging_)) (void)::unlink(staging_.c_str());
    ::close(std::exchange(fd_, -1));
}

RepoResult<void> BlobWriter::write(std::span<const unsigned char> bytes) {
    if (fd_ < 0) return std::unexpected(RepoError::io("blob writer already finished"));
    RepoResult<void> r;
    if (bytes.size() >= kHashBesideFrom) {
        hasher_->post(bytes);
        r = write_all(fd_, bytes);
        hasher_->wait();
    } else {
        r = write_all(fd_, bytes);
        if (r) hasher_->update(bytes);
    }
    // The file no longer holds what was hashed: the writer is spent, and nothing of it stays.
    if (!r) {
        discard();
        return r;
    }
    written_ += bytes.size();
    if (written_ - flushed_ >= kWriteBackStep) {
        (void)::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                                SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
    return {};
}

RepoResult<fs::path> BlobWriter::commit() {
    if (fd_ < 0) return std::unexpected(RepoError::io("blob writer already finished"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(hasher_->ctx.get(), digest, &len);
    auto r = commit_locked(fd_, staging_, blob_, hash_, hex_encode(std::span<const unsigned char>(digest, len)));
    if (!r) {
        discard();
        return std::unexpected(r.error());
    }
    ::close(std::exchange(fd_, -1));
    return blob_;
}

RepoResult<BlobWriter> FileBlobStore::begin_put(BlobClass c, std::string_view hash) {
    auto blob = blobs::blob_path(root_, c, hash);
    if (!blob) return std::unexpected(blob.error());
    auto staging = blobs::staging_path(root_, c, hash);
    if (!staging) return std::unexpected(staging.error());
    if (auto r = blobs::ensure_parent_dir(*staging); !r) return std::unexpected(r.error());
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        Fd fd(open_retry(staging->c_str(), O_RDWR | O_CREAT, 0644));
        if (!fd) return std::unexpected(RepoError::io_errno(errno));
        if (auto r = lock_exclusive(fd.get()); !r) return std::unexpected(r.error());
        if (!still_at_path(fd.get(), *staging)) continue;
        if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(RepoError::io_errno(errno));
        BlobWriter w(fd.release(), *staging, *blob, std::string(hash));
        if (!w.hasher_->ctx || EVP_DigestInit_ex(w.hasher_->ctx.get(), EVP_sha256(), nullptr) != 1)
            return std::unexpected(RepoError::io("sha256 initialisation failed"));
        return w;
    }
    return std::unexpected(kept_changing());
}

RepoResult<std::optional<std::pair<fs::path, BlobClass>>> FileBlobStore::locate(std::string_view hash) {
    for (auto c : kBlobClasses) {
        auto path = blobs::blob_path(root_, c, hash);
        if (!path) return std::unexpected(path.error());
        if (path_exists(*path)) return std::make_optional(std::make_pair(*path, c));
    }
    return std::nullopt;
}

RepoResult<std::vector<std::string>> FileBlobStore::list(BlobClass c) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(root_ / "blobs" / blob_class_name(c), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(RepoError::io_errno(ec.value()));
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec) return std::unexpected(RepoError::io_errno(sec.value()));
        if (!fs::is_regular_file(st)) continue;
        std::string name = it->path().filename().string();
        if (!blobs::is_valid_hash(name)) continue;
        out.push_back(std::move(name));
    }
    if (ec) return std::unexpected(RepoError::io_errno(ec.value()));
    std::sort(out.begin(), out.end());
    return out;
}

RepoResult<void> FileBlobStore::remove(BlobClass c, std::string_view hash) {
    auto path = blobs::blob_path(root_, c, hash);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(RepoError::io_errno(errno));
    return {};
}

namespace {

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Unlinks `path`: true when this removed it, false when it was gone already.
RepoResult<bool> unlink_if_there(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(RepoError::io_errno(errno));
}

// Removes the staging file at `path` when it is still last written before the cut-off and no
// upload holds it. An upload appends and commits under the file's lock after checking that
// the file is still at its name; removed under it, its commit would rename whatever file took
// the name next into the blob store, unchecked. A held file is in use: it waits for a later
// sweep.
RepoResult<bool> remove_stale_staging(const fs::path& path, std::int64_t cutoff_ns) {
    Fd fd(open_retry(path.c_str(), O_RDONLY));
    if (!fd) {
        if (errno == ENOENT) return false;  // committed meanwhile
        if (errno != EACCES) return std::unexpected(RepoError::io_errno(errno));
        // A file this process cannot read no upload of its own is writing.
        return unlink_if_there(path);
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(RepoError::io_errno(errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(RepoError::io_errno(errno));
    if (!S_ISREG(st.st_mode) || mtime_ns(st) >= cutoff_ns || !still_at_path(fd.get(), path)) return false;
    return unlink_if_there(path);
}

// Removes the regular files of `dir` last written before the cut-off; with `users`, also
// those of its users' staging directories (one level down).
RepoResult<void> sweep_staging_dir(const fs::path& dir, std::int64_t now_ns, std::int64_t cutoff_ns, bool users,
                                   std::uint64_t& count) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(RepoError::io_errno(ec.value()));
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // committed meanwhile
            return std::unexpected(RepoError::io_errno(errno));
        }
        if (S_ISDIR(st.st_mode) && users) {
            if (auto r = sweep_staging_dir(it->path(), now_ns, cutoff_ns, false, count); !r) return r;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        // Written while the clock ran ahead (set back since): counted as written now, or it
        // would stay until the clock reached it. A file this cannot touch stays as it was.
        if (mtime_ns(st) > now_ns) {
            (void)::utimensat(AT_FDCWD, it->path().c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
            continue;
        }
        if (mtime_ns(st) < cutoff_ns) {
            auto removed = remove_stale_staging(it->path(), cutoff_ns);
            if (!removed) return std::unexpected(removed.error());
            if (*removed) ++count;
        }
    }
    if (ec) return std::unexpected(RepoError::io_errno(ec.value()));
    return {};
}

}  // namespace

RepoResult<std::uint64_t> FileBlobStore::sweep_staging(std::uint64_t age_seconds) {
    using namespace std::chrono;
    auto now = system_clock::now().time_since_epoch();
    auto now_ns = duration_cast<nanoseconds>(now).count();
    // The cut-off in nanoseconds since the epoch; the epoch itself when the age reaches past it.
    std::int64_t cutoff_ns = 0;
    constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000);
    if (age_seconds <= kMaxSeconds) {
        std::int64_t age_ns = static_cast<std::int64_t>(age_seconds) * 1'000'000'000;
        cutoff_ns = now_ns > age_ns ? now_ns - age_ns : 0;
    }
    std::uint64_t count = 0;
    for (auto c : kBlobClasses) {
        if (auto r = sweep_staging_dir(root_ / "staging" / blob_class_name(c), now_ns, cutoff_ns, true, count); !r)
            return std::unexpected(r.error());
    }
    return count;
}

RepoResult<bool> FileBlobStore::keep(BlobClass c, std::string_view hash) {
    auto path = blobs::blob_path(root_, c, hash);
    if (!path) return std::unexpected(path.error());
    return refresh_stored(*path);
}

RepoResult<bool> FileBlobStore::remove_if_older(BlobClass c, std::string_view hash, std::int64_t cutoff) {
    auto path = blobs::blob_path(root_, c, hash);
    if (!path) return std::unexpected(path.error());
    Fd fd(open_retry(path->c_str(), O_RDONLY));
    if (!fd) {
        if (errno == ENOENT) return false;
        // A blob this process cannot read cannot be marked either: nothing to wait for.
        if (errno == EACCES) return BlobStore::remove_if_older(c, hash, cutoff);
        return std::unexpected(RepoError::io_errno(errno));
    }
    if (auto r = lock_exclusive(fd.get()); !r) return std::unexpected(r.error());
    // Read under the lock: an upload may have marked the blob while this waited for it.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(RepoError::io_errno(errno));
    if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec >= cutoff) return false;
    if (!still_at_path(fd.get(), *path)) return false;  // removed or stored anew meanwhile
    return unlink_if_there(*path);
}

RepoResult<std::optional<std::int64_t>> FileBlobStore::stored_at(BlobClass c, std::string_view hash) {
    auto path = blobs::blob_path(root_, c, hash);
    if (!path) return std::unexpected(path.error());
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(RepoError::io_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return std::make_optional(static_cast<std::int64_t>(st.st_mtim.tv_sec));
}

}  // namespace pixoraserver::repo
