#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pixoraserver_repo/blobs.hpp"
#include "test_support.hpp"

namespace {

using namespace pixoraserver::repo;
namespace fs = std::filesystem;
using repo_test::read_file;
using repo_test::set_mtime;
using repo_test::TempDir;
using repo_test::write_file;

std::string hash_of(std::string_view bytes) { return blobs::sha256_hex(bytes); }

class BlobStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    FileBlobStore store{dir.path()};
    fs::path blob_file(BlobClass c, const std::string& h) { return dir.path() / "blobs" / blob_class_name(c) / h; }
    fs::path staging_file(BlobClass c, const std::string& h) {
        return dir.path() / "staging" / blob_class_name(c) / h;
    }
};

TEST_F(BlobStoreTest, InvalidHashesAreRefusedByEveryOperationBeforeTouchingFiles) {
    const std::string good = hash_of("x");
    std::string upper = good;
    upper[10] = 'A';
    for (const std::string& bad : {good.substr(0, 63), good + "0", upper, std::string("../../etc/passwd")}) {
        std::string text = "invalid: bad blob hash: " + bad;
        EXPECT_EQ(store.staged_len(BlobClass::Orig, bad).error().message(), text);
        EXPECT_EQ(store.write_staged_chunk(BlobClass::Orig, bad, std::string_view("a")).error().message(), text);
        EXPECT_EQ(store.commit_staged(BlobClass::Orig, bad).error().message(), text);
        EXPECT_EQ(store.put(BlobClass::Orig, bad, std::string_view("a")).error().message(), text);
        EXPECT_EQ(store.locate(bad).error().message(), text);
        EXPECT_EQ(store.remove(BlobClass::Orig, bad).error().message(), text);
        EXPECT_EQ(store.stored_at(BlobClass::Orig, bad).error().message(), text);
        EXPECT_FALSE(blobs::blob_path(dir.path(), BlobClass::Orig, bad));
        EXPECT_FALSE(blobs::staging_path(dir.path(), BlobClass::Orig, bad));
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(BlobStoreTest, ChunkedUploadCommitsUnderBlobs) {
    const std::string content = "abcdefg";
    const std::string h = hash_of(content);
    EXPECT_EQ(*store.staged_len(BlobClass::Thumb, h), 0u);
    EXPECT_EQ(*store.write_staged_chunk(BlobClass::Thumb, h, std::string_view("abc")), 3u);
    EXPECT_EQ(*store.write_staged_chunk(BlobClass::Thumb, h, std::string_view("defg")), 7u);
    EXPECT_EQ(*store.staged_len(BlobClass::Thumb, h), 7u);
    ASSERT_TRUE(store.commit_staged(BlobClass::Thumb, h));
    EXPECT_EQ(read_file(blob_file(BlobClass::Thumb, h)), content);
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Thumb, h)));
    // Committing again changes nothing.
    ASSERT_TRUE(store.commit_staged(BlobClass::Thumb, h));
    EXPECT_EQ(read_file(blob_file(BlobClass::Thumb, h)), content);
    auto found = store.locate(h);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->first, blob_file(BlobClass::Thumb, h));
    EXPECT_EQ((*found)->second, BlobClass::Thumb);
}

TEST_F(BlobStoreTest, MismatchRemovesTheStagingFile) {
    const std::string h = hash_of("expected");
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Orig, h, std::string_view("something else")));
    auto r = store.commit_staged(BlobClass::Orig, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RepoError::Kind::BlobMismatch);
    EXPECT_EQ(r.error().message(), "blob content does not match hash " + h);
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Orig, h)));
    EXPECT_FALSE(fs::exists(blob_file(BlobClass::Orig, h)));
    EXPECT_EQ(*store.staged_len(BlobClass::Orig, h), 0u);
}

TEST_F(BlobStoreTest, CommitWithoutUploadIsNotFound) {
    auto r = store.commit_staged(BlobClass::Orig, hash_of("nothing"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not found: no staged upload for this hash");
}

TEST_F(BlobStoreTest, PutStoresOnceAndChecksTheHash) {
    const std::string h = hash_of("pixels");
    // A partial upload of the same hash is replaced by the put.
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Orig, h, std::string_view("pix")));
    ASSERT_TRUE(store.put(BlobClass::Orig, h, std::string_view("pixels")));
    EXPECT_EQ(read_file(blob_file(BlobClass::Orig, h)), "pixels");
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Orig, h)));
    // Already stored: nothing is written, even for other bytes.
    ASSERT_TRUE(store.put(BlobClass::Orig, h, std::string_view("different")));
    EXPECT_EQ(read_file(blob_file(BlobClass::Orig, h)), "pixels");

    const std::string other = hash_of("claimed");
    auto bad = store.put(BlobClass::Avif, other, std::string_view("not the claimed bytes"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), RepoError::Kind::BlobMismatch);
    EXPECT_FALSE(fs::exists(blob_file(BlobClass::Avif, other)));
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Avif, other)));
}

TEST_F(BlobStoreTest, AStreamedPutIsStoredOnlyWhenItsBytesMatchTheName) {
    auto bytes = [](std::string_view s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    const std::string h = hash_of("streamed pixels");
    // A partial upload of the same hash is replaced; pieces arrive one by one.
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Preview, h, std::string_view("stale")));
    {
        auto w = store.begin_put(BlobClass::Preview, h);
        ASSERT_TRUE(w);
        for (std::string_view piece : {"streamed", " ", "pixels"}) ASSERT_TRUE(w->write(bytes(piece)));
        EXPECT_EQ(w->written(), 15u);
        EXPECT_FALSE(fs::exists(blob_file(BlobClass::Preview, h)));  // nothing stored before the commit
        auto stored = w->commit();
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, blob_file(BlobClass::Preview, h));
        EXPECT_FALSE(w->write(bytes("more")));  // spent
    }
    EXPECT_EQ(read_file(blob_file(BlobClass::Preview, h)), "streamed pixels");
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Preview, h)));

    // Wrong bytes: a mismatch, and neither a blob nor a staging file is left.
    const std::string other = hash_of("claimed");
    {
        auto w = store.begin_put(BlobClass::Thumb, other);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(bytes("forged")));
        auto r = w->commit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RepoError::Kind::BlobMismatch);
    }
    EXPECT_FALSE(fs::exists(blob_file(BlobClass::Thumb, other)));
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Thumb, other)));

    // Dropped before the commit (a download that failed half-way): nothing is kept, and
    // the lock is free for the next writer.
    {
        auto w = store.begin_put(BlobClass::Thumb, other);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(bytes("clai")));
        auto moved = std::move(*w);
        EXPECT_EQ(moved.written(), 4u);
    }
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Thumb, other)));
    {
        auto w = store.begin_put(BlobClass::Thumb, other);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(bytes("claimed")));
        ASSERT_TRUE(w->commit());
    }
    EXPECT_EQ(read_file(blob_file(BlobClass::Thumb, other)), "claimed");
    EXPECT_EQ(store.begin_put(BlobClass::Thumb, "../x").error().message(), "invalid: bad blob hash: ../x");
}

// Pieces of a download's size are hashed beside their write: the stored file and the check
// are those of every byte, in order, and a file that the disk refuses to grow is never
// stored, even by a commit after the failure.
TEST_F(BlobStoreTest, LargeStreamedPiecesAreHashedInOrderAndAFailedWriteSpendsTheWriter) {
    std::string big(5 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto piece = [&](std::size_t from, std::size_t n) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(big.data()) + from, n);
    };
    const std::string h = hash_of(big);
    {
        auto w = store.begin_put(BlobClass::Orig, h);
        ASSERT_TRUE(w);
        // Uneven pieces, large and small, so both ways of hashing take turns.
        std::size_t at = 0;
        for (std::size_t n : {1024u * 1024u, 100u, 300u * 1024u, 2u * 1024u * 1024u, 7u}) {
            ASSERT_TRUE(w->write(piece(at, n)));
            at += n;
        }
        ASSERT_TRUE(w->write(piece(at, big.size() - at)));
        ASSERT_TRUE(w->commit());
    }
    EXPECT_EQ(read_file(blob_file(BlobClass::Orig, h)), big);

    // The same pieces in another order hash to another name: refused, nothing left.
    {
        auto w = store.begin_put(BlobClass::Preview, h);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(piece(1024 * 1024, big.size() - 1024 * 1024)));
        ASSERT_TRUE(w->write(piece(0, 1024 * 1024)));
        auto r = w->commit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RepoError::Kind::BlobMismatch);
    }
    EXPECT_FALSE(fs::exists(blob_file(BlobClass::Preview, h)));
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Preview, h)));

    // A disk that takes only part of the blob (a file size limit here): the write fails,
    // the writer is spent and its file gone, and a commit stores nothing.
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1536 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    RepoResult<void> first, second;
    RepoResult<fs::path> committed;
    {
        auto w = store.begin_put(BlobClass::Preview, h);
        ASSERT_TRUE(w);
        first = w->write(piece(0, 1024 * 1024));
        second = w->write(piece(1024 * 1024, 1024 * 1024));
        committed = w->commit();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), RepoError::Kind::Io);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "io: blob writer already finished");
    EXPECT_FALSE(fs::exists(blob_file(BlobClass::Preview, h)));
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Preview, h)));
}

// A put that the disk refuses to take whole (a file size limit here) fails, and leaves neither a
// blob nor the part it wrote: a client library has no staging sweep, and a put never resumes one.
TEST_F(BlobStoreTest, APutTheDiskRefusesLeavesNothingBehind) {
    const std::string big(2 * 1024 * 1024, 'x');
    const std::string h = hash_of(big);
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = store.put(BlobClass::Orig, h, std::string_view(big));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RepoError::Kind::Io);
    EXPECT_FALSE(fs::exists(blob_file(BlobClass::Orig, h)));
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Orig, h)));
    // With room again, the same put stores the blob.
    ASSERT_TRUE(store.put(BlobClass::Orig, h, std::string_view(big)));
    EXPECT_EQ(read_file(blob_file(BlobClass::Orig, h)), big);
}

// Something other than a file standing at a blob's name (a directory here) holds no bytes: no way of
// storing the blob reports it stored, and an upload's staged bytes are kept.
TEST_F(BlobStoreTest, ADirectoryAtABlobsNameIsNeverTakenAsTheBlob) {
    const std::string content = "pixels";
    const std::string h = hash_of(content);
    fs::create_directories(blob_file(BlobClass::Orig, h));

    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Orig, h, std::string_view(content)));
    EXPECT_FALSE(store.commit_staged(BlobClass::Orig, h));
    EXPECT_EQ(read_file(staging_file(BlobClass::Orig, h)), content);
    auto step = store.stage_chunk(BlobClass::Orig, h, content.size(), {}, true);
    EXPECT_FALSE(step);
    EXPECT_EQ(read_file(staging_file(BlobClass::Orig, h)), content);
    EXPECT_FALSE(store.put(BlobClass::Orig, h, std::string_view(content)));
    auto at = store.stored_at(BlobClass::Orig, h);
    ASSERT_TRUE(at);
    EXPECT_FALSE(*at);
}

// Nor does a put whose bytes were written whole but could not take the blob's name: its staging
// file is nobody's to resume or sweep. Only a put's own file goes; an upload's stays (above).
TEST_F(BlobStoreTest, APutThatCannotNameItsBlobLeavesNoStagingFile) {
    const std::string content = "named nowhere";
    const std::string h = hash_of(content);
    struct Case {
        const char* what;
        std::function<void()> block;  // makes the blob's name unusable
    } cases[] = {
        {"the class directory is a file", [&] { write_file(dir.path() / "blobs" / "orig", "x"); }},
        {"the blob's name is a directory", [&] { fs::create_directories(blob_file(BlobClass::Orig, h)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.path() / "blobs");
        fs::create_directories(dir.path() / "blobs");
        c.block();
        auto r = store.put(BlobClass::Orig, h, std::string_view(content));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RepoError::Kind::Io);
        EXPECT_FALSE(fs::exists(staging_file(BlobClass::Orig, h)));
    }
}

TEST_F(BlobStoreTest, LocateTriesClassesInOrder) {
    const std::string h = hash_of("both");
    ASSERT_TRUE(store.put(BlobClass::Thumb, h, std::string_view("both")));
    ASSERT_TRUE(store.put(BlobClass::Orig, h, std::string_view("both")));
    auto found = store.locate(h);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->second, BlobClass::Orig);
    auto none = store.locate(hash_of("absent"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(BlobStoreTest, ListSkipsWhatIsNotAStoredBlobAndSorts) {
    EXPECT_TRUE(store.list(BlobClass::Mkv)->empty());  // no directory yet
    std::vector<std::string> hashes = {hash_of("3"), hash_of("1"), hash_of("2")};
    for (const auto& h : hashes) write_file(blob_file(BlobClass::Mkv, h), "x");
    std::string upper = hash_of("u");
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    write_file(blob_file(BlobClass::Mkv, upper), "x");
    write_file(dir.path() / "blobs" / "mkv" / "notes.txt", "x");
    fs::create_directories(blob_file(BlobClass::Mkv, hash_of("dir")));
    fs::create_symlink(blob_file(BlobClass::Mkv, hashes[0]), blob_file(BlobClass::Mkv, hash_of("link")));
    auto listed = store.list(BlobClass::Mkv);
    ASSERT_TRUE(listed);
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(*listed, hashes);
}

TEST_F(BlobStoreTest, RemoveOfAMissingBlobSucceeds) {
    const std::string h = hash_of("gone");
    EXPECT_TRUE(store.remove(BlobClass::Preview, h));
    ASSERT_TRUE(store.put(BlobClass::Preview, h, std::string_view("gone")));
    EXPECT_TRUE(store.remove(BlobClass::Preview, h));
    EXPECT_FALSE(fs::exists(blob_file(BlobClass::Preview, h)));
}

TEST_F(BlobStoreTest, SweepStagingByAge) {
    const std::int64_t now = now_unix();
    const std::string old_h = hash_of("old"), young_h = hash_of("young"), fresh_h = hash_of("fresh");
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Orig, old_h, std::string_view("o")));
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Preview, young_h, std::string_view("y")));
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Thumb, fresh_h, std::string_view("f")));
    set_mtime(staging_file(BlobClass::Orig, old_h), now - 8 * 86400);
    set_mtime(staging_file(BlobClass::Preview, young_h), now - 6 * 86400);
    fs::create_directories(staging_file(BlobClass::Orig, hash_of("a dir")));  // not a file: skipped
    set_mtime(staging_file(BlobClass::Orig, hash_of("a dir")), now - 30 * 86400);

    EXPECT_EQ(*store.sweep_staging(7 * 86400), 1u);
    EXPECT_FALSE(fs::exists(staging_file(BlobClass::Orig, old_h)));
    EXPECT_TRUE(fs::exists(staging_file(BlobClass::Preview, young_h)));

    // An age reaching before the epoch removes nothing written after it.
    EXPECT_EQ(*store.sweep_staging(UINT64_MAX), 0u);
    EXPECT_EQ(*store.sweep_staging(static_cast<std::uint64_t>(now) + 1000), 0u);
    // Age 0: everything last written before the call.
    EXPECT_EQ(*store.sweep_staging(0), 2u);
    EXPECT_TRUE(fs::exists(staging_file(BlobClass::Orig, hash_of("a dir"))));
}

TEST_F(BlobStoreTest, CommitMarksTheBlobAsFresh) {
    const std::string h = hash_of("fresh");
    ASSERT_TRUE(store.write_staged_chunk(BlobClass::Orig, h, std::string_view("fresh")));
    set_mtime(staging_file(BlobClass::Orig, h), 1000);
    ASSERT_TRUE(store.commit_staged(BlobClass::Orig, h));
    EXPECT_GE(**store.stored_at(BlobClass::Orig, h), now_unix() - 5);
    // Uploading a stored blob again refreshes it too.
    set_mtime(blob_file(BlobClass::Orig, h), 1000);
    ASSERT_TRUE(store.put(BlobClass::Orig, h, std::string_view("fresh")));
    EXPECT_GE(**store.stored_at(BlobClass::Orig, h), now_unix() - 5);
    EXPECT_FALSE(*store.stored_at(BlobClass::Avif, h));
}

// Two uploaders of one hash race appends and commits; every stored file must hash to its name.
TEST_F(BlobStoreTest, ConcurrentUploadsOfOneHashNeverStoreForeignBytes) {
    const std::string content(256 * 1024, 'q');
    const std::string h = hash_of(content);
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(store.remove(BlobClass::Orig, h));
        auto upload = [&] {
            for (std::size_t off = 0; off < content.size(); off += 16 * 1024) {
                auto w = store.write_staged_chunk(BlobClass::Orig, h, std::string_view(content).substr(off, 16 * 1024));
                ASSERT_TRUE(w) << w.error().message();
            }
            // Interleaved appends usually end in a mismatch, and the loser may find nothing staged.
            auto r = store.commit_staged(BlobClass::Orig, h);
            if (!r) {
                EXPECT_TRUE(r.error().kind() == RepoError::Kind::BlobMismatch ||
                            r.error().kind() == RepoError::Kind::NotFound)
                    << r.error().message();
            }
        };
        std::thread a(upload), b(upload);
        a.join();
        b.join();
        // Late appends of the loser may leave a staging file; it never lands under blobs.
        for (auto c : kBlobClasses) {
            auto names = store.list(c);
            ASSERT_TRUE(names);
            for (const auto& name : *names) {
                EXPECT_EQ(hash_of(read_file(blob_file(c, name))), name);
            }
        }
        auto staged = staging_file(BlobClass::Orig, h);
        if (fs::exists(staged)) {
            ASSERT_TRUE(fs::remove(staged));
        }
    }
}

}  // namespace

namespace {

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Each user's upload is staged apart; a commit there needs this user's bytes and checks them
// also when the blob is stored already; the sweep reaches every user's staging files.
TEST_F(BlobStoreTest, UsersStageApart) {
    const std::string photo = "the photo", h = hash_of(photo);
    auto stage = [&](std::string_view user, std::uint64_t offset, std::string_view bytes, bool commit) {
        return store.stage_chunk_for(user, BlobClass::Orig, h, offset, bytes_of(bytes), commit);
    };
    ASSERT_EQ(stage("bob", 0, "junk", false)->staged, 4u);
    ASSERT_EQ(stage("alice", 0, "the ", false)->staged, 4u);
    ASSERT_EQ(stage("alice", 4, "photo", true)->done, true);
    EXPECT_EQ(read_file(blob_file(BlobClass::Orig, h)), photo);
    // Stored now: bob's junk still fails its check and is dropped; nothing staged is no commit.
    auto junk = stage("bob", 4, "", true);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), RepoError::Kind::BlobMismatch);
    EXPECT_FALSE(fs::exists(*blobs::user_staging_path(dir.path(), "bob", BlobClass::Orig, h)));
    auto nothing = stage("bob", 0, "", true);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "not found: no staged upload for this hash");
    // The right bytes commit, and the one copy stays.
    EXPECT_TRUE(stage("bob", 0, photo, true)->done);
    EXPECT_EQ(read_file(blob_file(BlobClass::Orig, h)), photo);
    // Names that are no file names stay inside the staging tree.
    for (std::string_view user : {".", "..", "a/b"}) {
        auto path = blobs::user_staging_path(dir.path(), user, BlobClass::Orig, h);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->parent_path().parent_path(), dir.path() / "staging" / "orig") << user;
    }
    EXPECT_FALSE(blobs::user_staging_path(dir.path(), "", BlobClass::Orig, h));

    ASSERT_EQ(stage("carol", 0, "half", false)->staged, 4u);
    const auto carol = *blobs::user_staging_path(dir.path(), "carol", BlobClass::Orig, h);
    set_mtime(carol, now_unix() - 8 * 86400);
    EXPECT_EQ(*store.sweep_staging(7 * 86400), 1u);
    EXPECT_FALSE(fs::exists(carol));
}

}  // namespace
