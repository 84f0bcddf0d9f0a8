// sync-probe: runs the client's sync calls on a data directory's saved session, for the
// end-to-end test.
//
//   sync-probe <data-dir> adopt <user>   re-queue every local row under "user/<user>"
//   sync-probe <data-dir> pass           one sync pass over the saved session (or the local
//                                        library), then one line per item: "<id> <scope> <rev>"
//   sync-probe <data-dir> queue          queue every local blob for upload: "queued N"
//   sync-probe <data-dir> upload         run the upload worker until nothing is pending:
//                                        "uploaded N"
//   sync-probe <data-dir> fetch          every item's thumb and preview through the blob
//                                        cache, its original with download_blob:
//                                        "<class> <hash> <sha256 of the bytes>"
//   sync-probe <data-dir> wait           one change notification from the replica's
//                                        cursors: "changed <scope> <rev>" per scope
//   sync-probe <data-dir> favorite ID    marks the item a favourite, then one pass
//   sync-probe <data-dir> tag ID NAME    tags the item with a new tag NAME, then one pass
//
// Exit status 0 on success, 1 with "error: …" on standard error.

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/app/session.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixorafe/sync/blobcache/blobcache.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "pixorafe/sync/http/calls.hpp"
#include "pixoraserver_repo/util.hpp"

namespace {

// Always returns 1, so a command can report its error and set the exit status in one return
// statement. Results go to standard output, errors stay on standard error.
int fail(const std::string& text) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    return 1;
}

// The pair goes to bearer_client in the order it is stored. A session that does not open and one
// without a server both come back empty, so the callers report the same text for either.
std::optional<std::pair<std::string, std::string>> saved_remote(const std::filesystem::path& dir) {
    auto session = pixorafe::app::open_saved_session(dir, pixorafe::main::user_name());
    if (!session) return std::nullopt;
    return session->remote;
}

// Drains the queue on this thread; it ends once nothing is pending.
int upload(pixorafe::sync::replica::Replica& r, const std::filesystem::path& dir) {
    using namespace pixorafe::sync;
    auto remote = saved_remote(dir);
    if (!remote) return fail("no saved server session");
    // A second connection to the same replica file, used only for counting, so the checks made
    // during the drain do not go through the replica that the drain is working with.
    auto watch = replica::open_replica(dir / pixorafe::main::REPLICA_FILE);
    if (!watch) return fail(watch.error().message());
    // A failed count is read as "still pending": it never ends the drain, and at the end it turns
    // into a failure.
    auto nothing_pending = [&] {
        auto n = upload::pending_upload_count(*watch);
        return n && *n == 0;
    };
    auto uploader = std::make_shared<http::RemoteBlobUploader>(http::bearer_client(remote->first, remote->second));
    upload::WakeChannel wake(4);
    std::atomic<bool> stop{false};
    std::uint64_t total = 0;
    upload::DrainSeams seams;
    // The worker would normally wait for more work. Reporting the channel as closed once the queue
    // is empty makes it return; while something is pending, it waits in the usual way.
    seams.wait = [&](upload::WakeChannel& ch, std::optional<std::chrono::milliseconds> limit) {
        if (nothing_pending()) return upload::WaitEnd::Closed;
        return upload::wait_on_channel(ch, limit);
    };
    upload::drain_upload_queue(
        r, uploader, [] { return upload::UploadConditions{}; }, upload::UploadPolicy{}, wake, stop,
        [&](std::uint64_t n) {
            // Adds up what the worker reports, and raises the stop flag as soon as the queue is
            // empty, so the drain can end without going through another wait.
            total += n;
            if (nothing_pending()) stop = true;
        },
        seams);
    std::printf("uploaded %llu\n", static_cast<unsigned long long>(total));
    // The queue is counted once more, so an incomplete run prints its total and still exits with
    // status 1.
    return nothing_pending() ? 0 : fail("uploads still pending");
}

int fetch(pixorafe::sync::replica::Replica& r, const std::filesystem::path& dir) {
    using namespace pixorafe::sync;
    auto remote = saved_remote(dir);
    if (!remote) return fail("no saved server session");
    blobcache::BlobCache cache{pixoraserver::repo::FileBlobStore(dir)};
    // Set before the first fetch, so that the cache knows which server to ask.
    cache.remote->set(remote);
    const auto client = http::bearer_client(remote->first, remote->second);
    auto st = r.conn().prepare("SELECT orig_hash, thumb_hash, preview_hash FROM items ORDER BY id");
    if (!st) return fail(st.error().text());
    int missing = 0;
    // Prints the stored hash beside one computed from the bytes received and leaves the comparison
    // to the caller. A missing blob is counted and the listing goes on, so one run shows every
    // gap.
    auto show = [&](std::string_view cls, const std::string& hash, const std::optional<std::vector<std::uint8_t>>& b) {
        if (!b) {
            ++missing;
            std::printf("%.*s %s missing\n", static_cast<int>(cls.size()), cls.data(), hash.c_str());
            return;
        }
        const std::string sha = pixoraserver::repo::blobs::sha256_hex(std::span<const unsigned char>(b->data(), b->size()));
        // A string_view has no terminating NUL, so its length is passed along with the pointer.
        std::printf("%.*s %s %s\n", static_cast<int>(cls.size()), cls.data(), hash.c_str(), sha.c_str());
    };
    while (true) {
        auto row = st->step();
        // A step has three outcomes: an error, false at the end of the rows, or true with a row to
        // read.
        if (!row) return fail(row.error().text());
        if (!*row) break;
        // The column name also supplies the class: cut at the underscore, "thumb_hash" gives
        // "thumb" and "preview_hash" gives "preview".
        for (const char* col : {"thumb_hash", "preview_hash"}) {
            auto h = st->get_opt_text(col);
            // An item without this hash has nothing to fetch, so it is skipped and not counted as
            // missing.
            if (!h) continue;
            show(std::string_view(col).substr(0, std::string_view(col).find('_')), *h,
                 blobcache::blob_cache_fetch(cache, std::string_view(col).starts_with("thumb") ? "thumb" : "preview", *h));
        }
        const std::string orig = st->get_text("orig_hash");
        auto bytes = blobcache::download_blob(client, orig, 0);
        // A failed download is turned into an empty value and listed as missing, like a blob the
        // cache could not supply.
        show("orig", orig, bytes ? std::optional(std::move(*bytes)) : std::nullopt);
    }
    return missing == 0 ? 0 : fail(fmt::format("{} blobs missing", missing));
}

int wait(pixorafe::sync::replica::Replica& r, const std::filesystem::path& dir) {
    using namespace pixorafe::sync;
    auto session = pixorafe::app::open_saved_session(dir, pixorafe::main::user_name());
    if (!session) return fail(session.error());
    if (!session->remote) return fail("no saved server session");
    const std::vector<std::string> scopes = {pixorafe::main::user_scope(session->user)};
    auto cursors = http::notify_cursors(r, scopes);
    if (!cursors) return fail(cursors.error().message());
    const auto client = http::bearer_client(session->remote->first, session->remote->second);
    for (;;) {
        auto changed = http::wait_for_changes(client, *cursors);
        if (!changed) return fail(changed.error().message());
        // An empty answer means that nothing changed during this wait, so the same cursors are
        // sent again. The command ends only with a change or an error, and since it returns at the
        // first change, the cursors never need to move.
        if (changed->empty()) continue;
        for (const auto& c : *changed)
            std::printf("changed %s %lld\n", c.scope.c_str(), static_cast<long long>(c.high_rev));
        return 0;
    }
}

// A local edit of one item, then one pass that pushes it.
int edit(pixorafe::sync::replica::Replica& r, const std::filesystem::path& dir, const std::string& id,
         const std::optional<std::string>& tag) {
    using namespace pixorafe::sync;
    auto session = pixorafe::app::open_saved_session(dir, pixorafe::main::user_name());
    if (!session) return fail(session.error());
    const std::string scope = pixorafe::main::user_scope(session->user);
    auto item = replica::get_item(r, id);
    if (!item) return fail(item.error().message());
    // The outer result tells whether the lookup worked, the inner one whether the item exists.
    if (!*item) return fail("no item " + id);
    if (!tag) {
        // The whole row is queued, not just the changed field, so the edit starts from the stored
        // row to keep its other values.
        replica::ItemRow row = **item;
        row.favorite = true;
        if (auto e = replica::outbox_enqueue(r, scope, replica::Row(row)); !e) return fail(e.error().message());
    } else {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        pixoraserver_types::TagRow t;
        // The id is derived from the name: "red" becomes "tag-red", and using the same name again
        // addresses the same tag.
        t.id = "tag-" + *tag;
        t.owner = session->user;
        t.name = *tag;
        // The tag is queued before the row that links it to the item, because that link refers to
        // the tag's id.
        if (auto e = replica::outbox_enqueue(r, scope, replica::Row(t)); !e) return fail(e.error().message());
        pixoraserver_types::ItemTagRow it;
        it.tag_id = t.id;
        it.item_id = id;
        it.added_at = now;
        if (auto e = replica::outbox_enqueue(r, scope, replica::Row(it)); !e) return fail(e.error().message());
    }
    const std::vector<std::string> scopes = {scope};
    auto pass = replica::sync_once(r, *session->transport, scopes, [](replica::SyncStatus) {});
    if (!pass) return fail(pass.error().message());
    std::printf("pushed %llu\n", static_cast<unsigned long long>(pass->pushed));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pixorafe;
    if (argc < 3) return fail("usage: sync-probe <data-dir> adopt <user> | pass");
    const std::filesystem::path dir = argv[1];
    const std::string command = argv[2];
    // Before "::", lookup ignores functions, so `main` here names the namespace pixorafe::main and
    // not this function. The replica is opened before the command word is examined.
    auto r = sync::replica::open_replica(dir / main::REPLICA_FILE);
    if (!r) return fail(r.error().message());

    if (command == "adopt" && argc == 4) {
        if (auto a = sync::replica::adopt_library(*r, argv[3]); !a) return fail(a.error().message());
        auto n = sync::replica::outbox_len(*r);
        // A count of -1 means the queue length could not be read; the adoption itself has
        // succeeded by then, so the status stays 0.
        std::printf("queued %lld\n", static_cast<long long>(n ? *n : -1));
        return 0;
    }
    if (command == "queue" && argc == 3) {
        pixoraserver::repo::FileBlobStore store(dir);
        auto n = sync::upload::queue_local_blobs(*r, store);
        if (!n) return fail(n.error().message());
        std::printf("queued %llu\n", static_cast<unsigned long long>(*n));
        return 0;
    }
    // Each command is matched together with its exact argument count, so a known command with too
    // few or too many arguments falls through to the usage text below.
    if (command == "upload" && argc == 3) return upload(*r, dir);
    if (command == "wait" && argc == 3) return wait(*r, dir);
    if (command == "favorite" && argc == 4) return edit(*r, dir, argv[3], std::nullopt);
    if (command == "tag" && argc == 5) return edit(*r, dir, argv[3], std::string(argv[4]));
    if (command == "fetch" && argc == 3) return fetch(*r, dir);
    if (command != "pass" || argc != 3)
        return fail("usage: sync-probe <data-dir> adopt <user> | pass | queue | upload | fetch | wait | "
                    "favorite <id> | tag <id> <name>");

    auto session = app::open_saved_session(dir, main::user_name());
    if (!session) return fail(session.error());
    const std::vector<std::string> scopes = {main::user_scope(session->user)};
    auto pass = sync::replica::sync_once(*r, *session->transport, scopes, [](sync::replica::SyncStatus) {});
    if (!pass) return fail(pass.error().message());
    // The totals go to standard error, which leaves only item lines on standard output.
    std::fprintf(stderr, "pushed %llu pulled %llu\n", static_cast<unsigned long long>(pass->pushed),
                 static_cast<unsigned long long>(pass->pulled));
    // The fixed order makes the listings of two data directories comparable line by line.
    auto st = r->conn().prepare("SELECT id, scope, rev FROM items ORDER BY id");
    if (!st) return fail(st.error().text());
    while (true) {
        auto row = st->step();
        if (!row) return fail(row.error().text());
        if (!*row) break;
        std::printf("%s %s %lld\n", st->get_text("id").c_str(), st->get_text("scope").c_str(),
                    static_cast<long long>(st->get_int("rev")));
    }
    return 0;
}
