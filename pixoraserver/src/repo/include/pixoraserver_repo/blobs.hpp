#pragma once
// The content-addressed blob store: files named by the SHA-256 of their content, filed by class.
//
//   <root>/staging/<class>/<hash>          uploads in progress, growing by appended chunks
//   <root>/staging/<class>/u-<user>/<hash> the same, one user's (the server's uploads; <user>
//                                          is the hex of the name)
//   <root>/blobs/<class>/<hash>            stored blobs, whose content hashes to their name

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pixoraserver_repo/error.hpp"
#include "pixoraserver_repo/util.hpp"

namespace pixoraserver::repo {

class Db;
class FileBlobStore;

enum class BlobClass { Orig = 0, Avif = 1, Mkv = 2, Thumb = 3, Preview = 4 };

// The five classes in store order.
inline constexpr std::array<BlobClass, 5> kBlobClasses = {BlobClass::Orig, BlobClass::Avif, BlobClass::Mkv,
                                                          BlobClass::Thumb, BlobClass::Preview};

// "orig", "avif", "mkv", "thumb", "preview".
std::string_view blob_class_name(BlobClass c);
std::optional<BlobClass> parse_blob_class(std::string_view name);

class BlobStore {
public:
    virtual ~BlobStore() = default;

    // Length of the staging file, 0 when there is none.
    virtual RepoResult<std::uint64_t> staged_len(BlobClass c, std::string_view hash) = 0;
    // Appends to the staging file (creating it) and returns its new length.
    virtual RepoResult<std::uint64_t> write_staged_chunk(BlobClass c, std::string_view hash,
                                                         std::span<const unsigned char> bytes) = 0;
    // Checks the staged content against the hash and moves it under "blobs".
    virtual RepoResult<void> commit_staged(BlobClass c, std::string_view hash) = 0;
    // Stores a whole blob held in memory.
    virtual RepoResult<void> put(BlobClass c, std::string_view hash, std::span<const unsigned char> bytes) = 0;
    // The stored file of a hash and its class, trying the classes in store order.
    virtual RepoResult<std::optional<std::pair<std::filesystem::path, BlobClass>>> locate(std::string_view hash) = 0;
    // The stored hashes of a class, sorted ascending.
    virtual RepoResult<std::vector<std::string>> list(BlobClass c) = 0;
    // Removes a stored blob; a missing one is a success.
    virtual RepoResult<void> remove(BlobClass c, std::string_view hash) = 0;
    // Removes staging files last written more than `age_seconds` ago; answers how many.
    virtual RepoResult<std::uint64_t> sweep_staging(std::uint64_t age_seconds) = 0;
    // When a stored blob was last committed (Unix seconds), none when it is not stored.
    // The sweep keeps unreferenced blobs that are younger than its grace period: a client
    // uploads blobs before it pushes the item that names them.
    virtual RepoResult<std::optional<std::int64_t>> stored_at(BlobClass c, std::string_view hash) = 0;
    // Removes a stored blob last committed before `cutoff` (Unix seconds); answers whether it
    // went. A store shared with uploads makes the age check and the removal one step, so that
    // a blob marked as committed meanwhile stays.
    virtual RepoResult<bool> remove_if_older(BlobClass c, std::string_view hash, std::int64_t cutoff) {
        auto at = stored_at(c, hash);
        if (!at) return std::unexpected(at.error());
        if (!*at || **at >= cutoff) return false;
        if (auto r = remove(c, hash); !r) return std::unexpected(r.error());
        return true;
    }

    // Marks a stored blob as committed now; false when it is not stored. A store that keeps
    // no marks of its own has nothing to move and only answers whether the blob is there.
    virtual RepoResult<bool> keep(BlobClass c, std::string_view hash) {
        auto at = stored_at(c, hash);
        if (!at) return std::unexpected(at.error());
        return at->has_value();
    }

    // Convenience overloads for text bytes.
    RepoResult<std::uint64_t> write_staged_chunk(BlobClass c, std::string_view hash, std::string_view bytes) {
        return write_staged_chunk(c, hash, as_bytes(bytes));
    }
    RepoResult<void> put(BlobClass c, std::string_view hash, std::string_view bytes) {
        return put(c, hash, as_bytes(bytes));
    }

private:
    static std::span<const unsigned char> as_bytes(std::string_view s) {
        return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
    }
};

// A blob written into a FileBlobStore as its bytes arrive (a download, say): the bytes go
// to the staging file, held under its lock from the first byte to the commit, and are
// hashed on the way. `commit` stores them under their name only when their SHA-256 equals
// it; a writer dropped before that removes what it wrote.
class BlobWriter {
public:
    BlobWriter(BlobWriter&& other) noexcept;
    BlobWriter& operator=(BlobWriter&&) = delete;
    BlobWriter(const BlobWriter&) = delete;
    ~BlobWriter();

    // Appends and hashes the bytes. A failed write spends the writer and removes its file:
    // a later commit then fails rather than store less than was hashed.
    RepoResult<void> write(std::span<const unsigned char> bytes);
    std::uint64_t written() const { return written_; }
    // Checks the hash (RepoError::BlobMismatch on a mismatch, the staging file removed) and
    // stores the blob; answers its stored path. The writer is spent afterwards.
    RepoResult<std::filesystem::path> commit();

private:
    friend class FileBlobStore;
    struct Hasher;
    BlobWriter(int fd, std::filesystem::path staging, std::filesystem::path blob, std::string hash);
    void discard();

    int fd_ = -1;
    std::filesystem::path staging_;
    std::filesystem::path blob_;
    std::string hash_;
    std::unique_ptr<Hasher> hasher_;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;  // bytes whose write-back was started
};

// The blob store over a directory tree. Holds only its root; safe to use from any number of
// threads and processes at once: appends and commits of one (class, hash) take an exclusive
// lock on the staging file, so a commit never stores bytes appended after its hash check.
class FileBlobStore final : public BlobStore {
public:
    explicit FileBlobStore(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    using BlobStore::put;
    using BlobStore::write_staged_chunk;

    RepoResult<std::uint64_t> staged_len(BlobClass c, std::string_view hash) override;
    RepoResult<std::uint64_t> write_staged_chunk(BlobClass c, std::string_view hash,
                                                 std::span<const unsigned char> bytes) override;
    RepoResult<void> commit_staged(BlobClass c, std::string_view hash) override;
    RepoResult<void> put(BlobClass c, std::string_view hash, std::span<const unsigned char> bytes) override;
    RepoResult<std::optional<std::pair<std::filesystem::path, BlobClass>>> locate(std::string_view hash) override;
    RepoResult<std::vector<std::string>> list(BlobClass c) override;
    RepoResult<void> remove(BlobClass c, std::string_view hash) override;
    RepoResult<std::uint64_t> sweep_staging(std::uint64_t age_seconds) override;
    RepoResult<std::optional<std::int64_t>> stored_at(BlobClass c, std::string_view hash) override;
    // Under an exclusive lock on the blob file; a blob found stored by an upload (`keep`, a
    // commit or put of bytes already stored) is marked under a shared one, so either the mark
    // comes first and the blob stays, or the removal does and the upload finds it gone.
    RepoResult<bool> remove_if_older(BlobClass c, std::string_view hash, std::int64_t cutoff) override;

    // Marks a stored blob as committed now, as a new upload of its bytes would: an upload
    // answered from the store comes before the item that names the blob, and the sweep
    // spares only young unreferenced blobs. False when the blob is not stored (any more).
    RepoResult<bool> keep(BlobClass c, std::string_view hash) override;

    // One upload request as a single step under the staging file's lock, so that two
    // requests carrying the same chunk never both append it: the bytes are appended only
    // when the staged length equals `offset`; with `commit` (and the offset matching) the
    // staged content is then checked and stored as commit_staged does. Nothing is created
    // for a request that appends nothing.
    struct StageStep {
        bool done = false;        // stored (or already was)
        std::uint64_t staged = 0;  // the staged length afterwards, when not done
    };
    RepoResult<StageStep> stage_chunk(BlobClass c, std::string_view hash, std::uint64_t offset,
                                      std::span<const unsigned char> bytes, bool commit);
    // The same in the user's own staging area, so that no user's upload can reach another's.
    // Here a commit always needs staged bytes: done means that this user's bytes hashed to
    // the name, also when the blob was stored already (the one copy is kept); a commit with
    // nothing staged is RepoError::NotFound "no staged upload for this hash".
    RepoResult<StageStep> stage_chunk_for(std::string_view user, BlobClass c, std::string_view hash,
                                          std::uint64_t offset, std::span<const unsigned char> bytes, bool commit);

    // A whole blob put piece by piece without holding it in memory: like `put`, it replaces
    // an earlier partial upload of the same (class, hash), and holds the staging lock until
    // the writer commits or is dropped.
    RepoResult<BlobWriter> begin_put(BlobClass c, std::string_view hash);

private:
    // One upload request at `staging`; `needs_bytes` refuses a commit with nothing staged.
    RepoResult<StageStep> stage_at(const std::filesystem::path& staging, BlobClass c, std::string_view hash,
                                   std::uint64_t offset, std::span<const unsigned char> bytes, bool commit,
                                   bool needs_bytes);

    std::filesystem::path root_;
};

namespace blobs {

// Exactly 64 characters of "0"-"9" and "a"-"f".
bool is_valid_hash(std::string_view hash);

// <root>/staging/<class>/<hash> and <root>/blobs/<class>/<hash>; RepoError::Invalid
// "bad blob hash: {}" before any path is built from an invalid hash.
RepoResult<std::filesystem::path> staging_path(const std::filesystem::path& root, BlobClass c, std::string_view hash);
RepoResult<std::filesystem::path> blob_path(const std::filesystem::path& root, BlobClass c, std::string_view hash);
// <root>/staging/<class>/u-<hex of the user name>/<hash>: the name's bytes never form a path.
RepoResult<std::filesystem::path> user_staging_path(const std::filesystem::path& root, std::string_view user,
                                                    BlobClass c, std::string_view hash);

// Creates every missing directory above `path`.
RepoResult<void> ensure_parent_dir(const std::filesystem::path& path);

}  // namespace blobs

// Whether `user` may read a blob: some item names the hash and lies in the user's own scope,
// or is placed by a live album entry in a scope the user is a member of.
RepoResult<bool> blob_readable(const Db& db, std::string_view user, std::string_view hash);

// Records that `user` uploaded the blob (its bytes were checked against the hash): from
// then on the user's items may name it.
RepoResult<void> record_blob_upload(const Db& db, std::string_view user, std::string_view hash);

}  // namespace pixoraserver::repo
