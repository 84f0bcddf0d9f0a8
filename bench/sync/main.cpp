// bench_sync: how much the replica layer costs over the bare SQL it runs.
//
//   1. storing 100 pulled pages of 500 item rows with apply_page (one transaction per page
//      with its cursor), against the same upserts and cursor write through sqlite3;
//   2. storing those pages again with every revision moved on and nothing else changed, what a
//      client reads back after pushing its own edits, against the same upserts;
//   3. enqueueing 10,000 local edits with outbox_enqueue (one transaction each: row upsert,
//      JSON body, delete of the older entry, insert, key update), against the same
//      statements through sqlite3 with the same JSON text.
// Both sides use their own replica file made by open_replica, with the same pragmas.

#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"

#include "bench/sqlite_bind.hpp"
#include "common/private_dir.hpp"

#include <json/writer.hpp>

#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace fs = std::filesystem;
using namespace pixorafe::sync::replica;
using pixoraserver_types::ItemKind;

namespace {

// Together these give 100 x 500 = 50,000 item rows. The labels passed to report() in main spell
// out the page, row and edit counts as plain text, so a change here needs the same change there.
constexpr int kPages = 100;
constexpr int kPageRows = 500;
constexpr int kEdits = 10000;

// std::exit destroys no locals of the callers and main never reaches its remove_all, so the
// replica files of a failed run stay on disk.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_sync: %s\n", what.c_str());
    std::exit(1);
}

// The index fills the leading eight hex digits of the id, so items built from different indexes
// cannot share an id, whatever the generator returns for the tail.
ItemRow make_item(int i, std::mt19937_64& rng) {
    ItemRow x;
    x.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, rng() & 0xffffffffffffULL);
    x.owner = "ann";
    x.scope = "user/ann";
    // Revisions start at 1 and rise with the index, so the last row of a page carries the highest
    // one. Both page loops rely on this when they take the cursor from page.back(): 500 for the
    // first page, 1000 for the second.
    x.rev = i + 1;
    x.kind = (i % 7 == 0) ? ItemKind::Video : ItemKind::Photo;
    x.taken_at = 1600000000 + i * 37;
    x.tz_offset_min = 60;
    x.filename = fmt::format("IMG_{:05}.JPG", i);
    x.orig_hash = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
    x.thumb_hash = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
    x.placehash = "LEHV6nWB2yk8pyo0adR*.7kCMdnj";
    x.width = 4032;
    x.height = 3024;
    x.lat = 48.85 + (i % 100) * 0.001;
    x.lon = 2.35;
    x.camera = "Pixel 7";
    x.favorite = i % 11 == 0;
    return x;
}

// ---- the reference: the same SQL straight through sqlite3 ----

struct Ref {
    sqlite3* db = nullptr;
    // Opens a file that fresh_replica has already given its schema; no table is created here, and
    // the prepares below would fail on an empty database.
    explicit Ref(const fs::path& p) {
        if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            die("reference open");
        // The busy timeout and the synchronous level belong to the connection, not to the file, so
        // each Ref has to set them again.
        exec("PRAGMA busy_timeout = 5000;");
        exec("PRAGMA journal_mode = WAL;");
        // In WAL mode NORMAL syncs at checkpoints rather than at each commit, which weighs heavily
        // on a benchmark of many small transactions.
        exec("PRAGMA synchronous = NORMAL;");
    }
    ~Ref() { sqlite3_close_v2(db); }
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    }
    // The caller owns the statement and finalizes it. SQL that fails to compile ends the program,
    // so the result needs no check.
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
        return st;
    }
    // For statements that return no rows: a SELECT that yields one would stop at SQLITE_ROW and
    // die here. The reset makes the statement ready to run again but keeps its bindings, so
    // callers bind anew the values that change.
    void done(sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(st);
    }
};

// Each value is copied, as the replica's own statements do.
const bench::SqliteBinder sql{SQLITE_TRANSIENT};

// The placeholders follow the column list, so a new column has to be added to the list, the
// placeholders, the update clause and the binding order alike. On a known id every other listed
// column takes the incoming value, whatever revision is held.
constexpr const char* kRefUpsertItem =
    "INSERT INTO items (id, owner, scope, rev, kind, taken_at, tz_offset_min, filename, orig_hash, avif_hash, "
    "mkv_hash, thumb_hash, preview_hash, placehash, width, height, duration_ms, lat, lon, camera, caption, favorite, "
    "rotation, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET owner = excluded.owner, scope = excluded.scope, rev = excluded.rev, "
    "kind = excluded.kind, taken_at = excluded.taken_at, tz_offset_min = excluded.tz_offset_min, "
    "filename = excluded.filename, orig_hash = excluded.orig_hash, avif_hash = excluded.avif_hash, "
    "mkv_hash = excluded.mkv_hash, thumb_hash = excluded.thumb_hash, preview_hash = excluded.preview_hash, "
    "placehash = excluded.placehash, width = excluded.width, height = excluded.height, "
    "duration_ms = excluded.duration_ms, lat = excluded.lat, lon = excluded.lon, camera = excluded.camera, "
    "caption = excluded.caption, favorite = excluded.favorite, rotation = excluded.rotation, "
    "deleted_at = excluded.deleted_at";

void ref_upsert(Ref& ref, sqlite3_stmt* st, const ItemRow& x) {
    sql.item(st, x, x.rev);
    ref.done(st);
}

// `held`, if given, is stored first and not timed.
double ref_pages(const fs::path& file, const std::vector<std::vector<Row>>& pages,
                 const std::vector<std::vector<Row>>* held = nullptr) {
    // Recurses one level only, as the inner call passes no held pages. Its connection is closed
    // and its time dropped before the measured run opens its own.
    if (held) ref_pages(file, *held);
    Ref ref(file);
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_stmt* up = ref.prepare(kRefUpsertItem);
    sqlite3_stmt* cur = ref.prepare(
        "INSERT INTO cursors (scope, table_name, last_rev) VALUES (?, ?, ?) "
        "ON CONFLICT (scope, table_name) DO UPDATE SET last_rev = excluded.last_rev");
    for (const auto& page : pages) {
        // IMMEDIATE takes the write lock at once, so any wait for it happens here and not at the
        // first upsert.
        ref.exec("BEGIN IMMEDIATE");
        for (const Row& row : page) ref_upsert(ref, up, std::get<ItemRow>(row.data));
        sqlite3_bind_text(cur, 1, "user/ann", -1, SQLITE_STATIC);
        sqlite3_bind_text(cur, 2, "items", -1, SQLITE_STATIC);
        // Needs a page with at least one row. The cursor is written inside the page's transaction,
        // so it can't get ahead of the rows it covers.
        sqlite3_bind_int64(cur, 3, std::get<ItemRow>(page.back().data).rev);
        ref.done(cur);
        ref.exec("COMMIT");
    }
    sqlite3_finalize(up);
    sqlite3_finalize(cur);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double ref_enqueue(const fs::path& file, const std::vector<ItemRow>& edits) {
    Ref ref(file);
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_stmt* up = ref.prepare(kRefUpsertItem);
    // IFNULL is needed because a NULL if_null, which is what the insert below stores, would never
    // compare equal with a plain =.
    sqlite3_stmt* del = ref.prepare(
        "DELETE FROM outbox WHERE scope = ? AND table_name = ? AND row_id = ? AND IFNULL(if_null, '') = ?");
    // The key contains seq_local, which is known only once the row exists, so it is filled in by
    // the update that follows.
    sqlite3_stmt* ins = ref.prepare(
        "INSERT INTO outbox (scope, table_name, row_id, body, if_null, idem_key) VALUES (?, ?, ?, ?, ?, '')");
    sqlite3_stmt* dev = ref.prepare("SELECT value FROM meta WHERE key = ?");
    // last_insert_rowid() is the connection's latest insert, so this must run straight after the
    // outbox insert. Device id "abc" and seq_local 7 give the key "abc-7".
    sqlite3_stmt* key = ref.prepare(
        "UPDATE outbox SET idem_key = ? || '-' || seq_local WHERE seq_local = last_insert_rowid()");
    for (const ItemRow& x : edits) {
        ref.exec("BEGIN IMMEDIATE");
        ref_upsert(ref, up, x);
        // Serialized inside the timed loop, so the reference pays for building the JSON too.
        const std::string body = json::to_json(Row(x), json::Style::Compact);
        sqlite3_bind_text(del, 1, x.scope.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(del, 2, "items", -1, SQLITE_STATIC);
        sql.text(del, 3, x.id);
        sqlite3_bind_text(del, 4, "", 0, SQLITE_STATIC);
        ref.done(del);
        sqlite3_bind_text(ins, 1, x.scope.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, "items", -1, SQLITE_STATIC);
        sql.text(ins, 3, x.id);
        sql.text(ins, 4, body);
        sqlite3_bind_null(ins, 5);
        ref.done(ins);
        sqlite3_bind_text(dev, 1, "device_id", -1, SQLITE_STATIC);
        if (sqlite3_step(dev) != SQLITE_ROW) die("no device id");
        // Copied before the reset, because the pointer from sqlite3_column_text is no longer valid
        // after it.
        std::string device(reinterpret_cast<const char*>(sqlite3_column_text(dev, 0)));
        // Ref::done does not fit here, since this SELECT stops at a row. Without the reset, the
        // next round's bind on a statement still in progress would fail.
        sqlite3_reset(dev);
        sql.text(key, 1, device);
        ref.done(key);
        ref.exec("COMMIT");
    }
    for (auto* st : {up, del, ins, dev, key}) sqlite3_finalize(st);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- ours ----

double our_pages(const fs::path& file, const std::vector<std::vector<Row>>& pages,
                 const std::vector<std::vector<Row>>* held = nullptr) {
    // Same scheme as ref_pages: the held pages go in through an untimed inner call, then the
    // replica is opened again for the measured run.
    if (held) our_pages(file, *held);
    auto r = open_replica(file);
    if (!r) die(r.error().message());
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& page : pages) {
        // Passes the last row's revision as the cursor, the same value ref_pages binds.
        if (auto a = apply_page(*r, "user/ann", SyncTable::Items, page, std::get<ItemRow>(page.back().data).rev); !a)
            die(a.error().message());
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double our_enqueue(const fs::path& file, const std::vector<ItemRow>& edits) {
    auto r = open_replica(file);
    if (!r) die(r.error().message());
    auto t0 = std::chrono::steady_clock::now();
    for (const ItemRow& x : edits) {
        if (auto e = outbox_enqueue(*r, x.scope, Row(x)); !e) die(e.error().message());
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Creates the file and lets go of it; the timed functions open it again by path. The name must be
// new within dir, or the run would start on rows left by another.
fs::path fresh_replica(const fs::path& dir, const std::string& name) {
    fs::path p = dir / name;
    auto r = open_replica(p);  // schema and device id; not timed
    if (!r) die(r.error().message());
    return p;
}

// A ratio above 1 means the replica layer is slower: 300 ms against 200 ms prints 1.50.
void report(const char* what, double ours, double ref) {
    std::printf("%-44s ours %9.1f ms   sqlite3 %9.1f ms   ratio %.2f\n", what, ours, ref, ours / ref);
}

}  // namespace

int main() {
    auto base = common::private_temp_dir();
    if (!base) die(base.error());
    std::random_device rd;
    fs::path dir = *base / fmt::format("bench-sync-{:08x}", rd());
    fs::create_directories(dir);

    // The fixed seed repeats the same data on every run. Pages and edits draw from this one
    // generator in turn, so changing the page sizes also changes the edits' random values.
    std::mt19937_64 rng(42);
    std::vector<std::vector<Row>> pages(kPages);
    for (int p = 0; p < kPages; ++p)
        for (int i = 0; i < kPageRows; ++i) pages[p].push_back(Row(make_item(p * kPageRows + i, rng)));
    // A full copy, so ids and contents match the held rows. Adding 50,000 turns revisions 1 to
    // 50,000 into 50,001 to 100,000, each above every revision already stored.
    std::vector<std::vector<Row>> moved = pages;
    for (auto& page : moved)
        for (Row& row : page) std::get<ItemRow>(row.data).rev += kPages * kPageRows;
    // Local edits: 2,000 distinct items edited five times each, so most enqueues replace
    // a pending entry, as repeated favouriting or rotating does.
    std::vector<ItemRow> edits;
    for (int i = 0; i < kEdits; ++i) {
        ItemRow x = make_item(i % 2000, rng);
        // The division counts passes of 2,000 edits: 0 to 1999 get rotation 0, 2000 to 3999 get 1,
        // and the fifth pass wraps from 4 back to 0.
        x.rotation = static_cast<std::uint8_t>((i / 2000) % 4);
        edits.push_back(std::move(x));
    }

    // Alternate the order so neither side always runs on a warmer cache.
    double ours_p = 0, ref_p = 0, ours_a = 0, ref_a = 0, ours_e = 0, ref_e = 0;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        // Keeps the file names of the rounds apart, so each measurement starts on a replica of its
        // own.
        const std::string tag = std::to_string(round);
        if (round % 2 == 0) {
            ours_p += our_pages(fresh_replica(dir, "ours-p" + tag), pages);
            ref_p += ref_pages(fresh_replica(dir, "ref-p" + tag), pages);
            // The replica is created while the arguments are evaluated, before the callee starts
            // its clock.
            ours_a += our_pages(fresh_replica(dir, "ours-a" + tag), moved, &pages);
            ref_a += ref_pages(fresh_replica(dir, "ref-a" + tag), moved, &pages);
            ours_e += our_enqueue(fresh_replica(dir, "ours-e" + tag), edits);
            ref_e += ref_enqueue(fresh_replica(dir, "ref-e" + tag), edits);
        } else {
            ref_p += ref_pages(fresh_replica(dir, "ref-p" + tag), pages);
            ours_p += our_pages(fresh_replica(dir, "ours-p" + tag), pages);
            ref_a += ref_pages(fresh_replica(dir, "ref-a" + tag), moved, &pages);
            ours_a += our_pages(fresh_replica(dir, "ours-a" + tag), moved, &pages);
            ref_e += ref_enqueue(fresh_replica(dir, "ref-e" + tag), edits);
            ours_e += our_enqueue(fresh_replica(dir, "ours-e" + tag), edits);
        }
    }
    std::printf("bench_sync: mean of %d rounds, replica files in %s\n", kRounds, dir.c_str());
    report("apply_page: 100 pages x 500 item rows", ours_p / kRounds, ref_p / kRounds);
    report("apply_page again, revisions moved on", ours_a / kRounds, ref_a / kRounds);
    report("outbox_enqueue: 10,000 local edits", ours_e / kRounds, ref_e / kRounds);
    // With an error code remove_all does not throw, so a failed clean-up does not spoil a finished
    // run.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
