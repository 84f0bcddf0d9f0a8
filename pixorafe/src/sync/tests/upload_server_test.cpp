// upload_blob and the upload worker against the real server's routes, running in-process
// on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>

#include "pixorafe/sync/blobcache/blobcache.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "pixoraserver_repo/util.hpp"
#include "pixoraserver_server/accounts.hpp"
#include "rows_support.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace pixorafe::sync::upload {
namespace {

namespace repo = pixoraserver::repo;

// Repeatable bytes for a size and seed. The seed is multiplied by an odd number, which keeps
// different seeds at different start values in 32 bits, so contents of the same size can still
// differ.
std::string content_of(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// caller goes on. An existing file is replaced, which is how a test changes a file that is already
// queued.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the blob's file from the server's own store, not over HTTP. A failed lookup and an unknown
// hash both give nullopt.
std::optional<std::string> stored(server_test::LiveServer& live, const std::string& hash) {
    auto found = live.state().blobs->locate(hash);
    if (!found || !*found) return std::nullopt;
    std::ifstream in((*found)->first, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UploadBlobServer, ChunkedUploadsAreStoredUnderTheirName) {
    server_test::LiveServer live;
    const auto client = http::bearer_client(fmt::format("http://127.0.0.1:{}", live.port()), server_test::device_token_for(live, "alice"));
    testing::TempDir dir;
    unsigned seed = 1;
    // The sizes around the chunk limit: exactly one full chunk, one byte more, which leaves a last
    // chunk of a single byte, and two full chunks with a remainder.
    for (std::size_t size : {std::size_t{1'048'576}, std::size_t{1'048'577}, std::size_t{3'000'000}}) {
        const std::string bytes = content_of(size, seed++);
        const std::string name = repo::blobs::sha256_hex(bytes);
        write_file(dir / "f", bytes);
        auto r = http::upload_blob(client, dir / "f", "orig", name);
        ASSERT_TRUE(r) << size << ": " << r.error().text;
        auto got = stored(live, name);
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(repo::blobs::sha256_hex(*got), name) << size;
    }
}

TEST(UploadBlobServer, AFileChangedAfterQueueingIsRefusedSetAsideAndNeverStored) {
    server_test::LiveServer live;
    auto uploader = std::make_shared<http::RemoteBlobUploader>(
        http::bearer_client(fmt::format("http://127.0.0.1:{}", live.port()), server_test::device_token_for(live, "alice")));
    testing::TempDir dir;
    auto r = replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r);
    const std::string bytes = content_of(2'500'000, 7);
    const std::string name = repo::blobs::sha256_hex(bytes);
    const std::string good = content_of(10, 8);
    write_file(dir / "photo", bytes);
    write_file(dir / "good", good);
    // Queued while the file still matches its name. It is overwritten further down with as many
    // bytes, so a comparison of sizes could not notice the change.
    ASSERT_TRUE(enqueue_upload(*r, dir / "photo", name, "orig"));
    ASSERT_TRUE(enqueue_upload(*r, dir / "good", repo::blobs::sha256_hex(good), "thumb"));
    write_file(dir / "photo", content_of(2'500'000, 9));  // same size, other bytes

    auto direct = uploader->upload(dir / "photo", "orig", name, std::atomic<bool>{false});
    ASSERT_FALSE(direct);
    // The fault lies with this entry and not with the connection, so the worker can go on to the
    // next one.
    EXPECT_EQ(direct.error().kind, UploadError::Kind::Entry);
    EXPECT_EQ(direct.error().text, "denied: http 400");

    auto clock = std::make_shared<common::ManualClock>();
    std::vector<std::optional<std::chrono::milliseconds>> waits;
    DrainSeams seams{[&](WakeChannel&, std::optional<std::chrono::milliseconds> d) {
                         waits.push_back(d);
                         // Ends the drain at its first wait, by which time both entries have been
                         // tried once.
                         return WaitEnd::Closed;
                     },
                     clock};
    WakeChannel ch(4);
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> reports;
    drain_upload_queue(*r, uploader, [] { return UploadConditions{}; }, UploadPolicy{}, ch, stop,
                       [&](std::uint64_t n) { reports.push_back(n); }, seams);
    // One report, for the good file; the refused one brings none.
    EXPECT_EQ(reports, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(waits, (std::vector<std::optional<std::chrono::milliseconds>>{std::chrono::minutes(1)}));
    // In the order of queueing: the changed photo stays pending with one attempt counted, and
    // doesn't keep the good file behind it from being sent.
    EXPECT_EQ(testing::column_texts(*r, "SELECT state || ' ' || attempts FROM upload_queue ORDER BY seq"),
              (std::vector<std::string>{"pending 1", "done 0"}));
    EXPECT_FALSE(stored(live, name));
    EXPECT_TRUE(stored(live, repo::blobs::sha256_hex(good)));
}

// A library taken into an account sends that account its blobs, even those uploaded before to
// another server: the queue's "done" was that server's, and the new one could not serve the
// photos its items name.
TEST(UploadBlobServer, AdoptionOnAnotherServerUploadsTheBlobsAgain) {
    testing::TempDir dir;
    // The device's own store, from which queue_local_blobs takes the blob in both rounds.
    repo::FileBlobStore store(dir / "data");
    const std::string bytes = content_of(5000, 3);
    const std::string hash = repo::blobs::sha256_hex(bytes);
    ASSERT_TRUE(store.put(repo::BlobClass::Orig, hash,
                          std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
    auto r = replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r);
    replica::ItemRow photo = testing::item("i1", "user/local", 0);
    photo.owner = "local";
    photo.orig_hash = hash;
    ASSERT_TRUE(replica::outbox_enqueue(*r, "user/local", replica::Row(photo)));

    // Each round starts a new, empty server while the replica and its queue carry over. The second
    // round therefore begins with the blob already marked done by the first.
    for (const char* server : {"the first server", "the second server"}) {
        SCOPED_TRACE(server);
        server_test::LiveServer live;
        const auto client = http::bearer_client(fmt::format("http://127.0.0.1:{}", live.port()), server_test::device_token_for(live, "ann"));
        ASSERT_TRUE(replica::adopt_library(*r, "ann"));
        auto pass = replica::sync_once(*r, client, std::vector<std::string>{"user/ann"}, {});
        ASSERT_TRUE(pass) << pass.error().message();
        // Also 1 in the second round: adoption must queue the item again for the new server.
        EXPECT_EQ(pass->pushed, 1u);
        ASSERT_TRUE(queue_local_blobs(*r, store));
        auto uploader = std::make_shared<http::RemoteBlobUploader>(client);
        // Closed before the drain starts, so the worker returns when its work is done and doesn't
        // wait for a wake-up.
        WakeChannel closed(1);
        closed.close();
        std::atomic<bool> stop{false};
        drain_upload_queue(*r, uploader, [] { return UploadConditions{}; }, UploadPolicy{}, closed, stop,
                           [](std::uint64_t) {});
        // An empty optional never equals a string, so a missing blob fails here just as wrong
        // bytes do.
        EXPECT_TRUE(stored(live, hash) == bytes) << "the photo never reached the server";
        // Being on disk is not enough: the account must also be able to fetch the blob from this
        // server.
        auto got = blobcache::download_blob(client, hash, 0);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(std::string(got->begin(), got->end()), bytes);
    }
}

}  // namespace
}  // namespace pixorafe::sync::upload
