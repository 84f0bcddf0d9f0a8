// Helper of bench/mcp-server.sh:
//   bench_mcp_server setup DIR [ITEMS]  a library with the user "bench" holding ITEMS (default
//                                        100000) items pushed through the store (captions of
//                                        three words from a small vocabulary, one in ten a
//                                        video, one in five with a camera, one in five
//                                        tagged, one in seven in one of twenty albums);
//                                        prints a device token of bench
//   bench_mcp_server sql DIR SECONDS [index]
//                                        the search_photos query of the benchmark (text
//                                        "beach", kind photo, limit 50) in a loop on one
//                                        thread, as the tool runs it (the text judged row by
//                                        row) or, with "index", through the full-text index;
//                                        prints "<queries per second> <p99 ms> <rows>"
//   bench_mcp_server sql-fts DIR SECONDS  the full-text part of that query alone (the
//                                        rowids of the items whose caption or file name
//                                        holds a word starting with "beach"), which the
//                                        search through the index evaluates whole before its
//                                        first row

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pixoraserver_repo/db.hpp>
#include <pixoraserver_repo/sync.hpp>
#include <pixoraserver_server/accounts.hpp>
#include <pixoraserver_server/mcp_server/tools.hpp>
#include <pixoraserver_server/tokens.hpp>
#include <pixoraserver_types/messages.hpp>

namespace {

namespace types = pixoraserver_types;
using Clock = std::chrono::steady_clock;

constexpr const char* kWords[] = {"beach", "sunset", "mountain", "city", "dog",    "cat",   "party",
                                  "family", "snow",  "forest",   "lake", "street", "food",  "garden",
                                  "river", "bridge", "night",    "car",  "concert", "museum"};

int fail(const std::string& what) {
    fmt::print(stderr, "error: {}\n", what);
    return 1;
}

int setup(const std::filesystem::path& dir, int items) {
    std::filesystem::create_directories(dir);
    auto db = pixoraserver::repo::db::open(dir / "pixora.sqlite");
    if (!db) return fail(db.error().message());
    if (auto r = pixoraserver::server::handlers::auth::create_user_record(*db, "bench", "bench-password"); !r)
        return fail(r.error().message());
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    {
        types::PushRequest p;
        p.schema = types::kSyncSchemaVersion;
        p.scope = "user/bench";
        for (const auto& [id, name] : {std::pair{"tag-beach", "Beach"}, std::pair{"tag-dog", "Dog"}}) {
            types::TagRow t;
            t.id = id;
            t.owner = "bench";
            t.name = name;
            p.changes.push_back({std::string("seed-") + id, types::Row(std::move(t)), {}});
        }
        for (int a = 0; a < 20; ++a) {
            types::AlbumRow album;
            album.id = fmt::format("album-{:02}", a);
            album.owner = "bench";
            album.title = fmt::format("Trip {}", 2000 + a);
            album.scope = "user/bench";
            p.changes.push_back({"seed-" + album.id, types::Row(std::move(album)), {}});
        }
        auto r = pixoraserver::repo::sync::apply_push(*db, "bench", p);
        if (!r || !r->rejected.empty()) return fail("seed push of tags and albums refused");
    }
    constexpr int kBatch = 2000;
    for (int start = 0; start < items; start += kBatch) {
        types::PushRequest p;
        p.schema = types::kSyncSchemaVersion;
        p.scope = "user/bench";
        for (int i = start; i < std::min(items, start + kBatch); ++i) {
            types::ItemRow r;
            r.id = fmt::format("item-{:06}", i);
            r.owner = "bench";
            r.scope = "user/bench";
            r.kind = i % 10 == 9 ? types::ItemKind::Video : types::ItemKind::Photo;
            r.taken_at = 1'500'000'000 + static_cast<std::int64_t>(i) * 600;
            r.filename = fmt::format("IMG_{:06}.jpg", i);
            r.orig_hash = fmt::format("{:064x}", i);
            r.placehash = "abcd";
            r.caption = fmt::format("{} {} {}", kWords[next() % 20], kWords[next() % 20], kWords[next() % 20]);
            if (i % 5 == 0) r.camera = i % 10 == 0 ? "Beach Cam" : "Canon EOS";
            const std::string id = r.id;
            p.changes.push_back({fmt::format("seed-{}", i), types::Row(std::move(r)), {}});
            // One item in five tagged, one in seven in one of twenty albums.
            if (i % 5 == 0) {
                types::ItemTagRow t;
                t.tag_id = i % 10 == 0 ? "tag-beach" : "tag-dog";
                t.item_id = id;
                p.changes.push_back({fmt::format("seed-tag-{}", i), types::Row(std::move(t)), {}});
            }
            if (i % 7 == 0) {
                types::AlbumItemRow e;
                e.album_id = fmt::format("album-{:02}", (i / 7) % 20);
                e.item_id = id;
                e.added_by = "bench";
                e.scope = "user/bench";
                p.changes.push_back({fmt::format("seed-entry-{}", i), types::Row(std::move(e)), {}});
            }
        }
        auto a = pixoraserver::repo::sync::apply_push(*db, "bench", p);
        if (!a) return fail(a.error().message());
        if (!a->rejected.empty()) return fail("seed push refused");
    }
    auto token = pixoraserver::server::auth::issue_device_token(*db, "bench", "device", "bench");
    if (!token) return fail(token.error().message());
    fmt::print("{}\n", *token);
    return 0;
}

int sql(const std::filesystem::path& file, double seconds, pixoraserver::server::mcp_server::tools::TextBy by) {
    const pixoraserver::repo::Db db(file);
    pixoraserver::server::mcp_server::tools::SearchParams params;
    params.text = "beach";
    params.kind = types::ItemKind::Photo;
    params.limit = 50;
    std::vector<double> ms;
    std::size_t rows = 0;
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        const auto s = Clock::now();
        auto r = pixoraserver::server::mcp_server::tools::search_items(db, "bench", params, by);
        if (!r) return fail(r.error().message());
        rows = r->size();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(ms.begin(), ms.end());
    fmt::print("{:.1f} {:.2f} {}\n", static_cast<double>(ms.size()) / total, ms[ms.size() * 99 / 100], rows);
    return 0;
}

int sql_fts(const std::filesystem::path& file, double seconds) {
    const pixoraserver::repo::Db db(file);
    std::vector<double> ms;
    std::int64_t rows = 0;
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        const auto s = Clock::now();
        auto conn = pixoraserver::repo::db::connect(db);
        if (!conn) return fail(conn.error().message());
        auto st = conn->prepare_cached("SELECT COUNT(*) AS n FROM items_fts WHERE items_fts MATCH ?");
        if (!st || !st->bind(1, pixoraserver::server::mcp_server::tools::fts_query("beach"))) return fail("fts");
        auto step = st->step();
        if (!step || !*step) return fail("fts step");
        rows = st->get_int("n");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(ms.begin(), ms.end());
    fmt::print("{:.1f} {:.2f} {}\n", static_cast<double>(ms.size()) / total, ms[ms.size() * 99 / 100], rows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "setup" && (argc == 3 || argc == 4)) return setup(argv[2], argc == 4 ? std::atoi(argv[3]) : 100000);
    if (cmd == "sql" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "index"))) {
        using pixoraserver::server::mcp_server::tools::TextBy;
        return sql(std::filesystem::path(argv[2]) / "pixora.sqlite", std::atof(argv[3]),
                   argc == 5 ? TextBy::Index : TextBy::Rows);
    }
    if (cmd == "sql-fts" && argc == 4) return sql_fts(std::filesystem::path(argv[2]) / "pixora.sqlite", std::atof(argv[3]));
    std::fputs("usage: bench_mcp_server setup DIR [ITEMS] | sql DIR SECONDS [index] | sql-fts DIR SECONDS\n", stderr);
    return 2;
}
