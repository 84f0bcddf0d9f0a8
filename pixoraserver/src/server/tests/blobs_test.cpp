// Blob download with ranges and resumable upload, on a real server over a real store.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <atomic>
#include <future>
#include <span>
#include <string>
#include <vector>

#include <json/reader.hpp>
#include <json/writer.hpp>
#include <pixoraserver_repo/sweep.hpp>
#include <pixoraserver_repo/util.hpp>
#include <pixoraserver_types/messages.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/handlers/admin.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "forwarding_store.hpp"
#include "support.hpp"

using server_test::Answer;
using server_test::bearer;
using server_test::http;
using server_test::LiveServer;
namespace types = pixoraserver_types;
namespace fs = std::filesystem;

namespace {

// Tokens open nothing for a name without an account, so the account comes first.
std::string token_for(LiveServer& live, const std::string& user) {
    (void)pixoraserver::server::handlers::auth::create_user_record(live.state().db, user, "password of " + user);
    auto t = pixoraserver::server::auth::issue_device_token(live.state().db, user, "device", "test");
    if (!t) throw std::runtime_error(t.error().message());
    return *t;
}

std::string content_of(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

types::ItemRow item_of(const std::string& user, const std::string& hash) {
    types::ItemRow r;
    r.id = "item-" + user + "-" + hash.substr(0, 8);
    r.owner = user;
    r.scope = "user/" + user;
    r.kind = types::ItemKind::Photo;
    r.taken_at = 1'700'000'000;
    r.orig_hash = hash;
    r.placehash = "abcd";
    return r;
}

// Pushes rows into the user's own scope; every change must be accepted.
void push_own(LiveServer& live, const std::string& token, const std::string& user,
              const std::vector<types::Row>& rows) {
    types::PushRequest p;
    p.schema = types::kSyncSchemaVersion;
    p.scope = "user/" + user;
    for (const auto& row : rows) p.changes.push_back(types::Change{"k" + std::to_string(p.changes.size()), row, {}});
    std::string body;
    json::Writer w(body, json::Style::Compact);
    w.value(p.to_value());
    auto a = http(live.port(), "POST", "/api/sync/push", body, bearer(token));
    ASSERT_EQ(a.code, 200) << a.body;
    ASSERT_TRUE(a.body.ends_with("\"rejected\":[]}")) << a.body;
}

// Ages a stored blob file as if it had been committed `days` ago.
void age_file(const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// Ages every trash the server holds as if it had accepted it `days` ago: the grace counts
// from then, not from the deleted_at a device stamps.
void age_trashes(LiveServer& live, int days) {
    auto conn = pixoraserver::repo::db::connect(live.state().db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("UPDATE trash_accepted SET accepted_at = unixepoch() - " + std::to_string(days) +
                           " * 86400"));
}

// The user downloads the blob and gets exactly `bytes`.
void expect_blob(LiveServer& live, const std::string& token, const std::string& hash, const std::string& bytes) {
    auto a = http(live.port(), "GET", "/api/blobs/" + hash, {}, bearer(token));
    EXPECT_EQ(a.code, 200);
    EXPECT_TRUE(a.body == bytes);
}

// An item of the user's names the blob.
void own(LiveServer& live, const std::string& token, const std::string& user, const std::string& hash) {
    push_own(live, token, user, {item_of(user, hash)});
}

// Where a user's upload of (class, hash) is staged.
fs::path staged(LiveServer& live, const std::string& user, pixoraserver::repo::BlobClass c, const std::string& hash) {
    return *pixoraserver::repo::blobs::user_staging_path(live.dir() / "blobs", user, c, hash);
}

Answer put(LiveServer& live, const std::string& token, const std::string& hash, const std::string& query,
           const std::string& body = {}) {
    return http(live.port(), "PUT", "/api/blobs/" + hash + query, body, bearer(token));
}

}  // namespace

TEST(BlobUpload, ParametersChunksAndCommit) {
    constexpr auto Orig = pixoraserver::repo::BlobClass::Orig;
    LiveServer live;
    const auto alice = token_for(live, "alice");
    const std::string content = content_of(3000, 1);
    const std::string hash = pixoraserver::repo::blobs::sha256_hex(content);
    const std::string p1 = content.substr(0, 1000), p2 = content.substr(1000, 1000), p3 = content.substr(2000);
    const std::string bad_class = R"({"code":"invalid_request","message":"bad or missing class"})";
    const std::string bad_offset = R"({"code":"invalid_request","message":"bad offset"})";
    struct Step {
        const char* name;
        std::string query, body;
        int code;
        std::string answer;
    };
    const Step steps[] = {
        {"no class", "?offset=0", "x", 400, bad_class},
        {"class in capitals, also a bad offset", "?class=ORIG&offset=-1", "x", 400, bad_class},
        {"a file type is no class", "?class=jpeg", "x", 400, bad_class},
        {"minus one", "?class=orig&offset=-1", "x", 400, bad_offset},
        {"empty offset", "?class=orig&offset=", "x", 400, bad_offset},
        {"lone plus", "?class=orig&offset=%2B", "x", 400, bad_offset},
        {"beyond 64 bits", "?class=orig&offset=18446744073709551616", "x", 400, bad_offset},
        {"offset 100 with nothing staged", "?class=orig&offset=100", p2, 200, R"({"staged":0})"},
        {"commit with nothing staged", "?class=orig&offset=0&done=1", "", 404,
         R"({"code":"not_found","message":"no staged upload for this hash"})"},
        {"first chunk, no offset", "?class=orig", p1, 200, R"({"staged":1000})"},
        {"the same chunk again", "?class=orig&offset=0", p1, 200, R"({"staged":1000})"},
        {"done=true is not done, plus sign", "?class=orig&offset=%2B1000&done=true", p2, 200, R"({"staged":2000})"},
        {"a gap", "?class=orig&offset=2500&done=1", p3, 200, R"({"staged":2000})"},
        {"done=yes is not done", "?class=orig&offset=2000&done=yes", p3, 200, R"({"staged":3000})"},
        {"empty commit", "?class=orig&offset=3000&done=1", "", 200, R"({"done":true})"},
    };
    for (const auto& s : steps) {
        const auto a = put(live, alice, hash, s.query, s.body);
        EXPECT_EQ(a.code, s.code) << s.name;
        EXPECT_EQ(a.body, s.answer) << s.name;
    }
    const fs::path root = live.dir() / "blobs";
    EXPECT_FALSE(fs::exists(staged(live, "alice", Orig, hash)));
    ASSERT_TRUE(fs::exists(root / "blobs" / "orig" / hash));
    EXPECT_EQ(fs::file_size(root / "blobs" / "orig" / hash), 3000u);

    // A malformed hash is the store's invalid answer.
    EXPECT_EQ(put(live, alice, "ABC", "?class=orig", "x").body,
              R"({"code":"invalid_request","message":"bad blob hash: ABC"})");

    // Once one of alice's items names it, any well-formed PUT is done at once.
    own(live, alice, "alice", hash);
    EXPECT_EQ(put(live, alice, hash, "?class=thumb&offset=77", "zz").body, R"({"done":true})");
    EXPECT_FALSE(fs::exists(staged(live, "alice", pixoraserver::repo::BlobClass::Thumb, hash)));
    EXPECT_EQ(put(live, alice, hash, "?class=Thumb").body, bad_class);

    // Bob has no item naming it: his upload goes through staging; the commit finds it
    // stored and drops his staging file.
    const auto bob = token_for(live, "bob");
    EXPECT_EQ(put(live, bob, hash, "?class=orig&offset=0", content).body, R"({"staged":3000})");
    EXPECT_TRUE(fs::exists(staged(live, "bob", Orig, hash)));
    EXPECT_EQ(put(live, bob, hash, "?class=orig&offset=3000&done=1").body, R"({"done":true})");
    EXPECT_FALSE(fs::exists(staged(live, "bob", Orig, hash)));

    // Bytes that do not hash to the name: refused, staging file removed, a new start at 0.
    const std::string other = pixoraserver::repo::blobs::sha256_hex(std::string("other"));
    EXPECT_EQ(put(live, alice, other, "?class=avif&offset=0", p1).body, R"({"staged":1000})");
    auto a = put(live, alice, other, "?class=avif&offset=1000&done=1", p2);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.body, R"({"code":"invalid_request","message":"content does not match hash"})");
    EXPECT_FALSE(fs::exists(staged(live, "alice", pixoraserver::repo::BlobClass::Avif, other)));
    EXPECT_EQ(put(live, alice, other, "?class=avif&offset=1000", p2).body, R"({"staged":0})");
    EXPECT_EQ(put(live, alice, other, "?class=avif&offset=0&done=1", "other").body, R"({"done":true})");
    EXPECT_EQ(put(live, "", other, "?class=avif").code, 401);
}

TEST(BlobDownload, RangesAndVisibility) {
    LiveServer live;
    const auto alice = token_for(live, "alice"), bob = token_for(live, "bob");
    const std::string content = content_of(200000, 2);
    const std::string hash = pixoraserver::repo::blobs::sha256_hex(content);
    ASSERT_EQ(put(live, alice, hash, "?class=orig&done=1", content).body, R"({"done":true})");
    const std::string no_such = R"({"code":"not_found","message":"no such blob"})";

    // Stored but named by none of alice's items yet.
    EXPECT_EQ(http(live.port(), "GET", "/api/blobs/" + hash, {}, bearer(alice)).body, no_such);
    own(live, alice, "alice", hash);

    auto a = http(live.port(), "GET", "/api/blobs/" + hash, {}, bearer(alice));
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(a.header("Cache-Control"));
    EXPECT_TRUE(a.body == content);

    a = http(live.port(), "GET", "/api/blobs/" + hash, {}, bearer(alice) + "Range: bytes=150000-\r\n");
    EXPECT_EQ(a.code, 206);
    EXPECT_EQ(a.header("Content-Range"), "bytes 150000-199999/200000");
    EXPECT_TRUE(a.body == content.substr(150000));

    // Another user's blob and a hash nobody has answer alike.
    a = http(live.port(), "GET", "/api/blobs/" + hash, {}, bearer(bob));
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(a.body, no_such);
    EXPECT_EQ(http(live.port(), "GET", "/api/blobs/" + std::string(64, 'e'), {}, bearer(alice)).body, no_such);
    EXPECT_EQ(http(live.port(), "GET", "/api/blobs/" + hash).code, 401);

    // The file gone from under a readable item: 404, not a broken answer.
    fs::remove(live.dir() / "blobs" / "blobs" / "orig" / hash);
    a = http(live.port(), "GET", "/api/blobs/" + hash, {}, bearer(alice));
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(a.body, no_such);
}

// A download let in by the old account's token serves nothing of an account made under the
// name between the token check and the read: readability goes by the name.
TEST(BlobDownload, ADownloadWhoseAccountIsReplacedBeforeItsReadServesNothing) {
    LiveServer live;
    const auto carol = token_for(live, "carol");
    const std::string content = content_of(5000, 7);
    const std::string hash = pixoraserver::repo::blobs::sha256_hex(content);
    live.state().hooks.before_blob_read = [&] {
        auto gone = pixoraserver::server::handlers::admin::delete_user_record(live.state().db, "carol");
        EXPECT_TRUE(gone) << gone.error().message();
        const auto again = token_for(live, "carol");
        EXPECT_EQ(put(live, again, hash, "?class=orig&done=1", content).body, R"({"done":true})");
        own(live, again, "carol", hash);
    };
    const auto a = http(live.port(), "GET", "/api/blobs/" + hash, {}, bearer(carol));
    live.state().hooks.before_blob_read = nullptr;
    EXPECT_EQ(a.code, 401);
    EXPECT_TRUE(a.body == R"({"code":"unauthorized","message":"unknown or revoked token"})") << a.body.size() << " bytes";
}

// Two clients upload the same blob at once in interleaved 1 MiB chunks, each following
// the staged answers: whatever the interleaving, the stored file hashes to its name.
TEST(BlobUpload, TwoConcurrentUploadersOfOneHash) {
    LiveServer live;
    const auto alice = token_for(live, "alice");
    const std::string content = content_of(6 * 1024 * 1024 + 12345, 3);
    const std::string hash = pixoraserver::repo::blobs::sha256_hex(content);
    constexpr std::size_t kChunk = 1024 * 1024;
    auto upload = [&] {
        std::uint64_t offset = 0;
        for (int requests = 0; requests < 200; ++requests) {
            const std::size_t n = std::min(kChunk, content.size() - offset);
            const bool last = offset + n == content.size();
            auto a = put(live, alice, hash, "?class=orig&offset=" + std::to_string(offset) + (last ? "&done=1" : ""),
                         content.substr(offset, n));
            if (a.code != 200) return a.body;
            auto v = json::parse(a.body);
            if (!v) return a.body;
            if (v->find("done")) return std::string("done");
            offset = *v->find("staged")->as_unsigned();
        }
        return std::string("too many requests");
    };
    auto first = std::async(std::launch::async, upload);
    auto second = std::async(std::launch::async, upload);
    EXPECT_EQ(first.get(), "done");
    EXPECT_EQ(second.get(), "done");
    const fs::path stored = live.dir() / "blobs" / "blobs" / "orig" / hash;
    ASSERT_TRUE(fs::exists(stored));
    std::ifstream in(stored, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(pixoraserver::repo::blobs::sha256_hex(bytes), hash);
}

// The same chunk sent twice at the same moment is appended once; both senders learn the
// staged length.
TEST(BlobUpload, AChunkSentTwiceAtOnceIsAppendedOnce) {
    server_test::TempDir dir;
    pixoraserver::repo::FileBlobStore store(dir.path());
    const std::string chunk = content_of(100000, 4);
    const auto bytes = std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    for (int round = 0; round < 40; ++round) {
        const std::string hash = pixoraserver::repo::blobs::sha256_hex("round " + std::to_string(round));
        std::atomic<int> ready{0};
        auto send = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            return store.stage_chunk(pixoraserver::repo::BlobClass::Orig, hash, 0, bytes, false);
        };
        auto a = std::async(std::launch::async, send), b = std::async(std::launch::async, send);
        auto ra = a.get(), rb = b.get();
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(ra->staged, chunk.size());
        EXPECT_EQ(rb->staged, chunk.size());
        EXPECT_EQ(*store.staged_len(pixoraserver::repo::BlobClass::Orig, hash), chunk.size()) << round;
    }
}

// Knowing a blob's hash reads nothing: an item names a blob for its user only once that user
// sent the bytes (or could read the blob already), and staging is per user.
TEST(BlobPossession, AHashAloneReadsNothing) {
    LiveServer live;
    const auto alice = token_for(live, "alice"), bob = token_for(live, "bob"), carol = token_for(live, "carol"),
               dave = token_for(live, "dave"), erin = token_for(live, "erin");
    const std::string photo = content_of(5000, 7);
    const std::string hash = pixoraserver::repo::blobs::sha256_hex(photo);
    const std::string no_such = R"({"code":"not_found","message":"no such blob"})";
    auto get = [&](const std::string& token) { return http(live.port(), "GET", "/api/blobs/" + hash, {}, bearer(token)); };
    auto post = [&](const std::string& path, const std::string& token, const std::string& body = {}) {
        return http(live.port(), "POST", path, body, bearer(token));
    };

    // Bob stages junk under alice's hash first: her upload never sees it.
    EXPECT_EQ(put(live, bob, hash, "?class=orig&offset=0", "junk").body, R"({"staged":4})");
    EXPECT_EQ(put(live, alice, hash, "?class=orig&offset=0", photo.substr(0, 1000)).body, R"({"staged":1000})");
    EXPECT_EQ(put(live, alice, hash, "?class=orig&offset=1000&done=1", photo.substr(1000)).body, R"({"done":true})");
    // Now stored, bob's junk still does not commit as the photo, nor does a commit of nothing.
    auto a = put(live, bob, hash, "?class=orig&offset=4&done=1");
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.body, R"({"code":"invalid_request","message":"content does not match hash"})");
    a = put(live, bob, hash, "?class=orig&offset=0&done=1");
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(a.body, R"({"code":"not_found","message":"no staged upload for this hash"})");

    // Alice's photo in her album "a1", shared with carol and dave as viewers.
    types::AlbumRow album;
    album.id = "a1";
    album.owner = "alice";
    album.title = "Trip";
    album.scope = "user/alice";
    types::AlbumItemRow entry;
    entry.album_id = "a1";
    entry.item_id = item_of("alice", hash).id;
    entry.added_by = "alice";
    entry.added_at = 1'700'000'100;
    entry.scope = "user/alice";
    push_own(live, alice, "alice", {item_of("alice", hash), album, entry});
    ASSERT_EQ(post("/api/albums/a1/share", alice).code, 200);
    for (const auto* member : {&carol, &dave}) {
        auto invite = post("/api/albums/a1/invite", alice, R"({"role":"viewer"})");
        ASSERT_EQ(invite.code, 200) << invite.body;
        ASSERT_EQ(post("/api/invites/" + invite.body.substr(10, 64) + "/redeem", *member).code, 200);
    }

    // The hash claim: bob names alice's hash in an item of his own.
    EXPECT_TRUE(get(bob).body == no_such);
    own(live, bob, "bob", hash);
    EXPECT_EQ(get(bob).code, 404);
    EXPECT_TRUE(get(bob).body == no_such);

    // A revoked member claims the photo the same way.
    EXPECT_EQ(get(carol).code, 200);
    ASSERT_EQ(post("/api/albums/a1/revoke", alice, R"({"username":"carol"})").code, 200);
    EXPECT_EQ(get(carol).code, 404);
    own(live, carol, "carol", hash);
    EXPECT_EQ(get(carol).code, 404);
    EXPECT_TRUE(get(carol).body == no_such);

    // A member who stays a member reads on; alice reads her own.
    a = get(dave);
    EXPECT_EQ(a.code, 200);
    EXPECT_TRUE(a.body == photo);
    EXPECT_EQ(get(alice).code, 200);

    // Erin has the same photo: her bytes upload (the one copy is kept), and she reads it.
    EXPECT_EQ(put(live, erin, hash, "?class=orig&offset=0&done=1", photo).body, R"({"done":true})");
    own(live, erin, "erin", hash);
    a = get(erin);
    EXPECT_EQ(a.code, 200);
    EXPECT_TRUE(a.body == photo);
    EXPECT_EQ(get(alice).code, 200);

    // Bob sending the real bytes is possession: from then on his item reads it.
    EXPECT_EQ(put(live, bob, hash, "?class=orig&offset=0", photo).body, R"({"staged":5000})");
    EXPECT_EQ(put(live, bob, hash, "?class=orig&offset=5000&done=1").body, R"({"done":true})");
    EXPECT_EQ(get(bob).code, 200);
}

// A client that imports a photo again uploads it before it pushes the new item. When the
// server still holds the blob from an item deleted long ago, the upload is answered done at
// once; the sweep that runs before the new item arrives must not take the blob from it.
TEST(BlobUpload, AnUploadAnsweredFromTheStoreKeepsTheBlobForItsItem) {
    LiveServer live;
    const auto alice = token_for(live, "alice");
    const std::string photo = content_of(4000, 9);
    const std::string hash = pixoraserver::repo::blobs::sha256_hex(photo);
    const fs::path stored = live.dir() / "blobs" / "blobs" / "orig" / hash;
    ASSERT_EQ(put(live, alice, hash, "?class=orig&done=1", photo).body, R"({"done":true})");

    // The first item, deleted 40 days ago; the blob stored as long ago.
    const std::int64_t long_ago = pixoraserver::repo::now_unix() - 40 * 86400;
    auto gone = item_of("alice", hash);
    gone.deleted_at = long_ago;
    push_own(live, alice, "alice", {gone});
    age_file(stored, 40);
    age_trashes(live, 40);

    // Imported again: the upload is answered from the store, then the sweep runs.
    ASSERT_EQ(put(live, alice, hash, "?class=orig&offset=0&done=1", photo).body, R"({"done":true})");
    auto swept = pixoraserver::repo::sweep::run_sweep(live.state().db, *live.state().blobs,
                                                      pixoraserver::repo::sweep::kGraceSeconds);
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_EQ(swept->deleted, 0u);
    EXPECT_TRUE(fs::exists(stored));

    // The new item arrives and reads its photo.
    auto again = item_of("alice", hash);
    again.id = "item-alice-again";
    push_own(live, alice, "alice", {again});
    expect_blob(live, alice, hash, photo);
}

// An upload is answered done when its bytes are stored under any class. Bytes stored as one
// item's thumbnail and uploaded as another's original stay for the original after the
// thumbnail's item is gone and swept.
TEST(BlobUpload, BytesStoredUnderAnotherClassStayForTheItemThatNamesThem) {
    LiveServer live;
    const auto alice = token_for(live, "alice");
    const std::string bytes = content_of(3000, 5);
    const std::string hash = pixoraserver::repo::blobs::sha256_hex(bytes);
    const std::string photo = content_of(4000, 6);
    const std::string photo_hash = pixoraserver::repo::blobs::sha256_hex(photo);
    ASSERT_EQ(put(live, alice, hash, "?class=thumb&done=1", bytes).body, R"({"done":true})");
    ASSERT_EQ(put(live, alice, photo_hash, "?class=orig&done=1", photo).body, R"({"done":true})");
    auto with_thumb = item_of("alice", photo_hash);
    with_thumb.thumb_hash = hash;
    push_own(live, alice, "alice", {with_thumb});

    // The thumbnail's bytes imported as a photo of their own: answered from the store.
    ASSERT_EQ(put(live, alice, hash, "?class=orig&offset=0&done=1", bytes).body, R"({"done":true})");
    auto own_photo = item_of("alice", hash);
    own_photo.id = "item-alice-own";
    push_own(live, alice, "alice", {own_photo});

    // The first item is deleted long ago, its blobs as old.
    with_thumb.deleted_at = pixoraserver::repo::now_unix() - 40 * 86400;
    with_thumb.rev = 1;
    push_own(live, alice, "alice", {with_thumb});
    for (const char* cls : {"thumb", "orig"})
        for (const auto& h : {hash, photo_hash})
            if (const fs::path p = live.dir() / "blobs" / "blobs" / cls / h; fs::exists(p)) age_file(p, 40);
    age_trashes(live, 40);
    auto swept = pixoraserver::repo::sweep::run_sweep(live.state().db, *live.state().blobs,
                                                      pixoraserver::repo::sweep::kGraceSeconds);
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_EQ(swept->deleted, 1u);  // the deleted item's photo
    expect_blob(live, alice, hash, bytes);
}

// The same, when the upload comes while the sweep runs: answered done after the sweep read the
// blob's age as old and before it deleted the blob. The blob stays for the item that follows.
TEST(BlobUpload, AnUploadAnsweredFromTheStoreDuringTheSweepKeepsTheBlobForItsItem) {
    LiveServer live;
    const auto alice = token_for(live, "alice");
    const std::string photo = content_of(4000, 10);
    const std::string hash = pixoraserver::repo::blobs::sha256_hex(photo);
    const fs::path stored = live.dir() / "blobs" / "blobs" / "orig" / hash;
    ASSERT_EQ(put(live, alice, hash, "?class=orig&done=1", photo).body, R"({"done":true})");
    auto gone = item_of("alice", hash);
    gone.deleted_at = pixoraserver::repo::now_unix() - 40 * 86400;
    push_own(live, alice, "alice", {gone});
    age_file(stored, 40);
    age_trashes(live, 40);

    struct UploadAfterAge final : repo_test::Forwarding {
        std::function<void()> upload;
        using Forwarding::Forwarding;
        pixoraserver::repo::RepoResult<std::optional<std::int64_t>> stored_at(pixoraserver::repo::BlobClass c,
                                                                              std::string_view h) override {
            auto at = inner.stored_at(c, h);
            if (upload) std::exchange(upload, nullptr)();
            return at;
        }
    } racing(*live.state().blobs);
    std::string answer;
    racing.upload = [&] { answer = put(live, alice, hash, "?class=orig&offset=0&done=1", photo).body; };
    auto swept = pixoraserver::repo::sweep::run_sweep(live.state().db, racing, pixoraserver::repo::sweep::kGraceSeconds);
    ASSERT_TRUE(swept) << swept.error().message();
    ASSERT_EQ(answer, R"({"done":true})");

    auto again = item_of("alice", hash);
    again.id = "item-alice-again";
    push_own(live, alice, "alice", {again});
    expect_blob(live, alice, hash, photo);
}
