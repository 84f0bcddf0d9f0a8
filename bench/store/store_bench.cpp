// The store's push and pull against the same statements run directly through sqlite3 in one
// transaction, in the same run. Prints both figures and their ratio; the push's ratio is the
// median of the ratios of each push and the reference run right after it, which a machine
// whose load drifts disturbs least.
//
//   bench_store [rounds]

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/sqlite_bind.hpp"
#include "common/private_dir.hpp"
#include "pixoraserver_repo/repo.hpp"

namespace {

namespace fs = std::filesystem;
namespace repo = pixoraserver::repo;
namespace types = pixoraserver_types;
using Clock = std::chrono::steady_clock;

// Times the store against direct sqlite3 on two databases that repo::db::open gave the same
// schema, feeding both sides the same rows. The push rounds come first: each batch goes through
// apply_push and then raw_push, once as new rows and once as updates. Both databases are then
// emptied and refilled untimed, and store_pull_all and raw_pull_all read everything back. The two
// pull loops follow the same protocol: ask for rows above a revision cursor, move the cursor to
// the last row's revision, stop at an empty page. Errors end the process through die, so the
// figures are printed only after a run that completed.
constexpr int kPushRows = 1000;
// Must stay a multiple of kPushRows: the fill runs kPullRows / kPushRows = 100 whole batches, and
// a remainder would be left out and fail the row count check after each pull.
constexpr int kPullRows = 100000;
constexpr int kPage = 1000;

// The row depends on the id alone, so equal ids give identical rows on both sides. The suffixes
// "t" and "p" make the three hashes of a row differ; avif_hash and mkv_hash stay unset.
types::ItemRow make_item(const std::string& id) {
    types::ItemRow r;
    r.id = id;
    r.owner = "bench";
    r.scope = "user/bench";
    r.kind = types::ItemKind::Photo;
    r.taken_at = 1'700'000'000;
    r.tz_offset_min = 60;
    r.filename = "IMG_" + id + ".jpg";
    r.orig_hash = repo::blobs::sha256_hex(id);
    r.thumb_hash = repo::blobs::sha256_hex(id + "t");
    r.preview_hash = repo::blobs::sha256_hex(id + "p");
    r.placehash = "1c08020d8475687777879738777888c8";
    r.width = 4032;
    r.height = 3024;
    r.lat = 48.8566;
    r.lon = 2.3522;
    r.camera = "Bench Camera";
    r.caption = "a caption for the full-text index " + id;
    return r;
}

void die(const std::string& what) {
    std::fprintf(stderr, "bench_store: %s\n", what.c_str());
    std::exit(1);
}

// Three codes count as success because exec and prepare return SQLITE_OK while step returns
// SQLITE_ROW or SQLITE_DONE. sqlite3_errmsg describes the connection's latest call, so check a
// result before using the connection again.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

sqlite3* open_raw(const fs::path& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
    // Waits up to 5 seconds for a lock held by another connection instead of returning SQLITE_BUSY
    // at once.
    check(sqlite3_exec(db, "PRAGMA busy_timeout = 5000;", nullptr, nullptr, nullptr), db, "pragma");
    check(sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr), db, "pragma");
    // In WAL mode, NORMAL syncs at checkpoints rather than at each commit, so a push is not
    // dominated by one disk flush.
    check(sqlite3_exec(db, "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr), db, "pragma");
    return db;
}

// Texts are copied as they are bound, as the store's statements copy them: the reference does
// the store's work, not less.
const bench::SqliteBinder sql{SQLITE_TRANSIENT};

// The reference push: the statements of a trusted push of new or changed items, each
// prepared once, in one transaction: the stored row's lookup, the holder record of each
// named blob, the scope's next number, the upsert.
void raw_push(sqlite3* db, const std::vector<types::ItemRow>& rows) {
    // IMMEDIATE takes the write lock here, so a lock conflict shows up at "begin" and not halfway
    // through the rows.
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt *st = nullptr, *find = nullptr, *hold = nullptr, *next = nullptr;
    check(sqlite3_prepare_v2(db, repo::sync::kUpsertItemSql.data(), static_cast<int>(repo::sync::kUpsertItemSql.size()),
                             &st, nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db, "SELECT * FROM items WHERE id = ?", -1, &find, nullptr), db, "prepare");
    check(sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO blob_uploads (hash, username) VALUES (?1, ?2)", -1, &hold,
                             nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO scope_revs (scope, table_name, next_rev) VALUES (?, ?, 1) "
                             "ON CONFLICT (scope, table_name) DO UPDATE SET next_rev = next_rev + 1 RETURNING next_rev",
                             -1, &next, nullptr),
          db, "prepare");
    for (const auto& r : rows) {
        // A statement that has been stepped must be reset before it is bound again; otherwise
        // sqlite3 refuses the new binding and the old id stays in place.
        sqlite3_reset(find);
        sql.text(find, 1, r.id);
        // On the first pass the id is new and the loop body never runs; on the second it finds the
        // stored row and touches each of its columns.
        while (sqlite3_step(find) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(find); ++i) (void)sqlite3_column_value(find, i);
        }
        auto record = [&](const std::string& hash) {
            sqlite3_reset(hold);
            // SQLITE_STATIC is enough here: the hash and owner belong to the caller's rows, which
            // outlive the step. A holder already recorded is skipped by OR IGNORE and still ends
            // in SQLITE_DONE.
            sqlite3_bind_text(hold, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
            sqlite3_bind_text(hold, 2, r.owner.data(), static_cast<int>(r.owner.size()), SQLITE_STATIC);
            check(sqlite3_step(hold), db, "holder");
        };
        record(r.orig_hash);
        // Unset hashes are skipped. A make_item row has a thumb and a preview hash, so with the
        // original it records three holders.
        for (const auto* h : {&r.avif_hash, &r.mkv_hash, &r.thumb_hash, &r.preview_hash})
            if (*h) record(**h);
        sqlite3_reset(next);
        sql.text(next, 1, r.scope);
        sqlite3_bind_text(next, 2, "items", 5, SQLITE_STATIC);
        // The scope's first item inserts the counter and gets 1; each later one hits the conflict
        // branch and gets the previous number plus one.
        if (sqlite3_step(next) != SQLITE_ROW) die("next rev");
        const std::int64_t rev = sqlite3_column_int64(next, 0);
        // The first step stopped at the RETURNING row; this one runs the statement to SQLITE_DONE,
        // so that it is no longer active.
        check(sqlite3_step(next), db, "next rev");
        sqlite3_reset(st);
        sql.item(st, r, rev);
        check(sqlite3_step(st), db, "upsert");
    }
    // Finalized before COMMIT, which sqlite3 refuses while a write statement is still pending.
    for (auto* p : {st, find, hold, next}) sqlite3_finalize(p);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// Copies the text, since sqlite3's pointer lasts only until the statement moves on, and takes its
// length from sqlite3_column_bytes, so an embedded NUL does not cut it short.
std::optional<std::string> col_text(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}
// The type is tested first because sqlite3_column_int64 returns 0 for NULL, which would make an
// absent value look like a stored zero.
std::optional<std::int64_t> col_int(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(st, i);
}

// The reference pull: the same select, prepared once, every page in one transaction, each
// row read into its record by column position.
std::size_t raw_pull_all(sqlite3* db) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT * FROM items WHERE scope = ? AND rev > ? ORDER BY rev LIMIT ?", -1, &st,
                             nullptr),
          db, "prepare");
    // Revisions start at 1, so a cursor of 0 takes in the first row.
    std::int64_t cursor = 0;
    std::size_t total = 0;
    while (true) {
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, "user/bench", -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, cursor);
        sqlite3_bind_int64(st, 3, kPage);
        std::vector<types::Row> rows;
        rows.reserve(kPage);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            types::ItemRow r;
            // Columns count from 0 and parameters from 1, so each index is one below its number in
            // SqliteBinder::item. The dereferenced columns must not be NULL.
            r.id = *col_text(st, 0);
            r.owner = *col_text(st, 1);
            r.scope = *col_text(st, 2);
            r.rev = sqlite3_column_int64(st, 3);
            r.kind = *col_text(st, 4) == "video" ? types::ItemKind::Video : types::ItemKind::Photo;
            r.taken_at = sqlite3_column_int64(st, 5);
            if (auto v = col_int(st, 6)) r.tz_offset_min = static_cast<std::int32_t>(*v);
            r.filename = col_text(st, 7);
            r.orig_hash = *col_text(st, 8);
            r.avif_hash = col_text(st, 9);
            r.mkv_hash = col_text(st, 10);
            r.thumb_hash = col_text(st, 11);
            r.preview_hash = col_text(st, 12);
            r.placehash = *col_text(st, 13);
            if (auto v = col_int(st, 14)) r.width = static_cast<std::uint32_t>(*v);
            if (auto v = col_int(st, 15)) r.height = static_cast<std::uint32_t>(*v);
            if (auto v = col_int(st, 16)) r.duration_ms = static_cast<std::uint64_t>(*v);
            // Tested for NULL because 0.0 is a valid coordinate.
            if (sqlite3_column_type(st, 17) != SQLITE_NULL) r.lat = sqlite3_column_double(st, 17);
            if (sqlite3_column_type(st, 18) != SQLITE_NULL) r.lon = sqlite3_column_double(st, 18);
            r.camera = col_text(st, 19);
            r.caption = col_text(st, 20);
            r.favorite = sqlite3_column_int64(st, 21) != 0;
            r.rotation = static_cast<std::uint8_t>(sqlite3_column_int64(st, 22));
            r.deleted_at = col_int(st, 23);
            rows.emplace_back(std::move(r));
        }
        // rc holds the code that ended the loop. Checking it before the empty test keeps a failed
        // step from passing as the end of the data.
        check(rc, db, "select");
        // Only an empty page ends the loop, so 100,000 rows take 100 full pages and one more
        // query.
        if (rows.empty()) break;
        total += rows.size();
        // Rows come in rev order, so the last one has the highest: a page ending at rev 1000 makes
        // the next start at 1001.
        cursor = std::get<types::ItemRow>(rows.back().data).rev;
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    return total;
}

std::size_t store_pull_all(const repo::Db& db) {
    std::int64_t cursor = 0;
    std::size_t total = 0;
    while (true) {
        types::ChangesRequest req;
        req.schema = types::kSyncSchemaVersion;
        req.scope = "user/bench";
        req.table = types::SyncTable::Items;
        req.since_rev = cursor;
        req.limit = kPage;
        auto r = repo::sync::pull_changes(db, "bench", req);
        if (!r) die(r.error().message());
        if (r->rows.empty()) break;
        total += r->rows.size();
        // Relies on the page being in ascending revision order and holding item rows; std::get
        // throws for another row type.
        cursor = std::get<types::ItemRow>(r->rows.back().data).rev;
    }
    return total;
}

// The index restarts at 0 in each call, so keys are unique within a request ("k0" to "k999") but
// repeat from one request to the next.
types::PushRequest push_of(const std::vector<types::ItemRow>& rows, const std::string& prefix) {
    types::PushRequest p;
    p.schema = types::kSyncSchemaVersion;
    p.scope = "user/bench";
    int i = 0;
    for (const auto& r : rows) p.changes.push_back(types::Change{prefix + std::to_string(i++), types::Row(r), {}});
    return p;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy to sort and needs at least one value. With an even count it picks the upper middle:
// ten samples give index 5, the sixth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number; the floor of 1 keeps the medians from running on
    // empty vectors.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto base = common::private_temp_dir();
    if (!base) die(base.error());
    // mkdtemp replaces the X's in place, so it needs a writable string, and the path is read from
    // it afterwards.
    std::string tmpl = (*base / "bench-store-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
    fs::path dir = tmpl;

    auto ours = repo::db::open(dir / "store.sqlite");
    if (!ours) die(ours.error().message());
    auto raw_db = repo::db::open(dir / "raw.sqlite");  // the same schema for the reference
    if (!raw_db) die(raw_db.error().message());
    sqlite3* raw = open_raw(raw_db->path());

    // Push: 1000 new item rows per round, then the same 1000 rows again (updates).
    std::vector<double> push_ours, push_raw, push_ratio;
    for (int round = 0; round < rounds; ++round) {
        std::vector<types::ItemRow> rows;
        // The round number in the id makes every round's rows new to both databases.
        for (int i = 0; i < kPushRows; ++i) rows.push_back(make_item("p" + std::to_string(round) + "-" + std::to_string(i)));
        for (int pass = 0; pass < 2; ++pass) {
            // Built before the clock starts, so copying the rows into the request is not timed.
            auto req = push_of(rows, "k");
            auto t0 = Clock::now();
            auto r = repo::sync::apply_push(*ours, "bench", req);
            push_ours.push_back(ms_since(t0));
            if (!r || r->accepted.size() != rows.size()) die(r ? "push rejected rows" : r.error().message());
            auto t1 = Clock::now();
            raw_push(raw, rows);
            push_raw.push_back(ms_since(t1));
            push_ratio.push_back(push_ours.back() / push_raw.back());
        }
    }

    // Pull: 100,000 rows in 1000-row pages.
    {
        auto fill = repo::db::connect(*ours);
        if (!fill) die(fill.error().message());
        (void)fill->exec("DELETE FROM items; DELETE FROM scope_revs;");
        check(sqlite3_exec(raw, "DELETE FROM items; DELETE FROM scope_revs;", nullptr, nullptr, nullptr), raw, "clear");
        for (int batch = 0; batch < kPullRows / kPushRows; ++batch) {
            std::vector<types::ItemRow> rows;
            for (int i = 0; i < kPushRows; ++i)
                rows.push_back(make_item("r" + std::to_string(batch) + "-" + std::to_string(i)));
            auto r = repo::sync::apply_push(*ours, "bench", push_of(rows, "f"));
            // Looks only at the call's own error; rows rejected one by one would show up as a
            // wrong count in the pull rounds.
            if (!r) die(r.error().message());
            raw_push(raw, rows);
        }
    }
    std::vector<double> pull_ours, pull_raw;
    for (int round = 0; round < rounds; ++round) {
        auto t0 = Clock::now();
        auto n = store_pull_all(*ours);
        pull_ours.push_back(ms_since(t0));
        auto t1 = Clock::now();
        auto m = raw_pull_all(raw);
        pull_raw.push_back(ms_since(t1));
        if (n != static_cast<std::size_t>(kPullRows) || m != n) die("pulled row counts differ");
    }
    sqlite3_close(raw);
    std::error_code ec;
    fs::remove_all(dir, ec);

    // The pull ratio divides two medians, while push_ratio is a median of ratios and need not
    // equal po / pr. Pairs of 2/1, 3/3 and 10/4 ms have a median ratio of 2, though both medians
    // are 3.
    double po = median(push_ours), pr = median(push_raw), lo = median(pull_ours), lr = median(pull_raw);
    std::printf("push %d item rows (median of %zu): store %.2f ms, raw sqlite3 %.2f ms, ratio %.2f (target <= 1.2)\n",
                kPushRows, push_ours.size(), po, pr, median(push_ratio));
    std::printf("pull %d rows in %d-row pages (median of %d): store %.2f ms, raw sqlite3 %.2f ms, ratio %.2f "
                "(target <= 2)\n",
                kPullRows, kPage, rounds, lo, lr, lo / lr);
    return 0;
}
