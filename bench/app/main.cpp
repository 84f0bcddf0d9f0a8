// app-bench: what App::reload costs over the bare SQL it runs.
//
// A generated replica of 100,000 items (tags on a fifth of them, 200 albums of 100 items,
// 30,000 faces of 300 people, labels and recognised text) is reloaded by the App, with and
// without a search text, and by a reference that steps the same statements into plain structs
// through the sqlite3 C API on its own connection to the same file (so with the same indexes),
// filters with the same hash sets and groups the days. Each statement is also timed alone against
// its reference, and the query plans are printed. The reload is timed as typing in search meets
// it (nothing written since the last reload) and after a write (every list read again); there the
// memories and the people clustering check, which the reload also runs, are timed in the same
// turns and left out of the ratio.
//
// `app-bench DIR` keeps the generated replica in DIR and reuses it on later runs.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench/timing.hpp"
#include "common/private_dir.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/ingest/memories.hpp"
#include "pixorafe/ingest/people.hpp"
#include "pixorafe/sync/replica/rows.hpp"
#include "vision/models.hpp"

namespace fs = std::filesystem;
using namespace pixorafe;

namespace {

constexpr int ITEMS = 100'000;
constexpr int ALBUMS = 200;
constexpr int FACES = 30'000;
constexpr int PEOPLE = 300;
constexpr int RUNS = 15;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "app-bench: %s\n", what.c_str());
    std::exit(1);
}

template <typename T>
T ok(std::expected<T, sync::replica::ReplicaError> r) {
    if (!r) die(r.error().message());
    return std::move(*r);
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : sql);
}

void generate(const fs::path& replica_file) {
    auto r = ok(sync::replica::open_replica(replica_file));
    std::mt19937_64 rng(7);
    if (!r.conn().exec("BEGIN")) die("begin");
    auto put = [&](const sync::replica::Row& row) {
        if (auto a = sync::replica::apply_row(r, row); !a) die(a.error().message());
    };
    std::vector<std::string> ids;
    for (int i = 0; i < ITEMS; ++i) {
        sync::replica::ItemRow x;
        x.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, rng() & 0xffffffffffffULL);
        x.owner = "ann";
        x.scope = "user/ann";
        x.rev = i + 1;
        x.kind = i % 9 == 0 ? sync::replica::ItemKind::Video : sync::replica::ItemKind::Photo;
        x.taken_at = 1'300'000'000 + static_cast<std::int64_t>(i) * 3'700;
        if (i % 3) x.tz_offset_min = 60 * (i % 5);
        x.filename = fmt::format("IMG_{:06}.JPG", i);
        x.orig_hash = fmt::format("{:064x}", i);
        x.thumb_hash = fmt::format("{:064x}", i + 1);
        if (i % 2) x.preview_hash = fmt::format("{:064x}", i + 2);
        x.placehash = "1f08020700000000";
        x.favorite = i % 13 == 0;
        if (i % 50 == 0) x.deleted_at = 1;
        ids.push_back(x.id);
        put(x);
    }
    static const char* NAMES[] = {"beach", "Mountains", "family", "work", "snow", "city", "food", "party"};
    for (int t = 0; t < 40; ++t)
        put(sync::replica::TagRow{fmt::format("tag-{:03}", t), "ann", fmt::format("{} {}", NAMES[t % 8], t),
                                  std::nullopt, t + 1, t == 39 ? std::optional<std::int64_t>(5) : std::nullopt});
    for (int i = 0; i < ITEMS; i += 5)
        put(sync::replica::ItemTagRow{fmt::format("tag-{:03}", i % 40), ids[i], 1,
                                      i % 35 == 0 ? std::optional<std::int64_t>(2) : std::nullopt, 1});
    for (int a = 0; a < ALBUMS; ++a) {
        const std::string id = fmt::format("album-{:04}", a);
        put(sync::replica::AlbumRow{id, "ann", fmt::format("Album {}", a % 150), "user/ann", a + 1, std::nullopt});
        for (int k = 0; k < 100; ++k)
            put(sync::replica::AlbumItemRow{id, ids[(a * 100 + k) * 5 % ITEMS], "ann", 1,
                                            "user/ann", 1, k % 10 == 0 ? std::optional<std::int64_t>(3) : std::nullopt});
    }
    if (!r.conn().exec("COMMIT")) die("commit");
    sqlite3* db = r.conn().raw();
    exec(db, "BEGIN");
    // Detection results, people already assigned (the reload only checks for unassigned faces).
    const std::string rev = vision::models::model_pack_revision();
    sqlite3_stmt* face = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO item_faces (item_id, model_rev, face_idx, box, embedding, person_id) "
                       "SELECT id, ?, ?, '0,0,1,1', zeroblob(2048), ? FROM items WHERE rowid = ?",
                       -1, &face, nullptr);
    for (int f = 0; f < FACES; ++f) {
        sqlite3_bind_text(face, 1, rev.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(face, 2, f / ITEMS);
        const std::string person = fmt::format("p:{}", f % PEOPLE);
        sqlite3_bind_text(face, 3, person.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(face, 4, 1 + (static_cast<std::int64_t>(f) * 3) % ITEMS);
        if (sqlite3_step(face) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(face);
    }
    sqlite3_finalize(face);
    exec(db,
         "INSERT INTO item_labels (item_id, model_rev, label, score) "
         "SELECT id, 'm', CASE rowid % 4 WHEN 0 THEN 'dog' WHEN 1 THEN 'beach' WHEN 2 THEN 'car' ELSE 'tree' END, 0.9 "
         "FROM items WHERE rowid % 3 = 0");
    exec(db,
         "INSERT INTO item_text (item_id, model_rev, block_idx, box, text) "
         "SELECT id, 'm', 0, '0,0,1,1', 'receipt total ' || rowid FROM items WHERE rowid % 10 = 0");
    exec(db, "COMMIT");
}

// ---- the reference: the same statements into plain structs ----

struct Row {
    std::string id;
    std::int64_t taken_at;
    std::int32_t tz;
    bool video, favorite;
    std::uint8_t rotation;
    std::string placehash;
    std::optional<std::string> thumb, preview, filename;
};
struct Group {
    std::string heading;
    std::size_t first, count;
};

std::string col(sqlite3_stmt* s, int i) {
    const auto* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i)) : std::string();
}
std::optional<std::string> opt_col(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return col(s, i);
}

// A writer on a third connection, as the sync worker is: it flips a flag of a deleted item
// (rowid 1), a commit that changes the file (a write of identical bytes would not) but none of the
// lists. Both sides' connections then see a changed file and drop their page caches.
class Writer {
public:
    explicit Writer(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) die("open");
    }
    void touch() { exec(db_, "UPDATE items SET favorite = 1 - favorite WHERE rowid = 1 AND deleted_at IS NOT NULL"); }

private:
    sqlite3* db_ = nullptr;
};

class Reference {
public:
    explicit Reference(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) die("open");
        // The App's connection set-up, so that both read through a page cache of the same size.
        exec(db_, fmt::format("PRAGMA cache_size = -{}", app::REPLICA_PAGE_CACHE_KIB).c_str());
        auto prep = [&](const char* sql) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
            return s;
        };
        // The App's own statement texts, so that both sides run the very same SQL.
        const auto sql = state::library_statements();
        auto named = [&](std::string_view operation, int nth = 0) {
            for (const auto& st : sql)
                if (st.operation == operation && nth-- == 0) return prep(st.sql);
            die(fmt::format("no statement for {}", operation));
        };
        timeline_ = named("load_timeline");
        for (int k = 0; k < 4; ++k) search_[k] = named("search_items", k);
        person_ = named("person_items");
        tags_ = named("item_tags");
        albums_ = named("albums_with_counts");
        people_ = named("people");
        // The loaders' statements, as written in the detection and memories code.
        unassigned_ = prep("SELECT COUNT(*) AS n FROM item_faces WHERE person_id IS NULL AND model_rev = ?");
        memories_ = prep("SELECT id, taken_at, tz_offset_min, lat, lon FROM items WHERE deleted_at IS NULL");
    }

    void timeline() {
        rows.clear();
        while (sqlite3_step(timeline_) == SQLITE_ROW) {
            Row r;
            r.id = col(timeline_, 0);
            r.taken_at = sqlite3_column_int64(timeline_, 1);
            r.tz = static_cast<std::int32_t>(sqlite3_column_int64(timeline_, 2));
            r.video = col(timeline_, 3) == "video";
            r.favorite = sqlite3_column_int64(timeline_, 4) != 0;
            r.rotation = static_cast<std::uint8_t>(sqlite3_column_int64(timeline_, 5));
            r.placehash = col(timeline_, 6);
            r.thumb = opt_col(timeline_, 7);
            r.preview = opt_col(timeline_, 8);
            r.filename = opt_col(timeline_, 9);
            rows.push_back(std::move(r));
        }
        sqlite3_reset(timeline_);
    }

    std::unordered_set<std::string> search(const std::string& text) {
        std::unordered_set<std::string> ids;
        const std::string pattern = "%" + text + "%";
        for (sqlite3_stmt* s : search_) {
            sqlite3_bind_text(s, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(s) == SQLITE_ROW) ids.insert(col(s, 0));
            sqlite3_reset(s);
        }
        return ids;
    }

    std::unordered_set<std::string> person(const std::string& id) {
        std::unordered_set<std::string> ids;
        sqlite3_bind_text(person_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(person_) == SQLITE_ROW) ids.insert(col(person_, 0));
        sqlite3_reset(person_);
        return ids;
    }

    void day_groups() {
        groups.clear();
        std::int64_t group_day = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::int64_t local = rows[i].taken_at + 60 * std::int64_t{rows[i].tz};
            const std::int64_t day = local / 86400 - (local % 86400 < 0 ? 1 : 0);
            if (!groups.empty() && day == group_day) {
                ++groups.back().count;
                continue;
            }
            const std::time_t t = day * 86400;
            std::tm tm{};
            gmtime_r(&t, &tm);
            char buf[32];
            std::strftime(buf, sizeof buf, "%a, %e %b %Y", &tm);
            groups.push_back({buf, i, 1});
            group_day = day;
        }
    }

    void albums_with_counts() {
        albums.clear();
        while (sqlite3_step(albums_) == SQLITE_ROW)
            albums.emplace_back(col(albums_, 0) + col(albums_, 1), sqlite3_column_int64(albums_, 2));
        sqlite3_reset(albums_);
    }

    void item_tags() {
        tags.clear();
        while (sqlite3_step(tags_) == SQLITE_ROW) tags[col(tags_, 0)].emplace_back(col(tags_, 1), col(tags_, 2));
        sqlite3_reset(tags_);
    }

    void people_list() {
        people.clear();
        while (sqlite3_step(people_) == SQLITE_ROW)
            people.emplace_back(col(people_, 0) + col(people_, 2), sqlite3_column_int64(people_, 1));
        sqlite3_reset(people_);
    }

    std::int64_t unassigned_faces(const std::string& rev) {
        sqlite3_bind_text(unassigned_, 1, rev.c_str(), -1, SQLITE_TRANSIENT);
        const std::int64_t n = sqlite3_step(unassigned_) == SQLITE_ROW ? sqlite3_column_int64(unassigned_, 0) : 0;
        sqlite3_reset(unassigned_);
        return n;
    }

    // Only the memories' statement: the grouping into memories is the loader's own work.
    std::size_t memory_rows() {
        std::vector<ingest::memories::MemoryItem> items;
        while (sqlite3_step(memories_) == SQLITE_ROW) {
            ingest::memories::MemoryItem& i = items.emplace_back();
            i.id = col(memories_, 0);
            i.taken_at = sqlite3_column_int64(memories_, 1);
            i.tz_offset_min = static_cast<std::int32_t>(sqlite3_column_int64(memories_, 2));
            if (sqlite3_column_type(memories_, 3) != SQLITE_NULL) i.lat = sqlite3_column_double(memories_, 3);
            if (sqlite3_column_type(memories_, 4) != SQLITE_NULL) i.lon = sqlite3_column_double(memories_, 4);
        }
        sqlite3_reset(memories_);
        return items.size();
    }

    // The reload's statements without the memories and the clustering check, which are timed apart.
    void reload(const std::string& text) {
        exec(db_, "BEGIN");  // one state of the file for all lists, as the App reads it
        timeline();
        if (!text.empty()) {
            const auto ids = search(text);
            std::erase_if(rows, [&](const Row& r) { return !ids.contains(r.id); });
        }
        day_groups();
        albums_with_counts();
        item_tags();
        people_list();
        exec(db_, "COMMIT");
    }

    // The query plans, one line per step, for the record.
    void explain(const char* name, sqlite3_stmt* s) {
        const std::string sql = fmt::format("EXPLAIN QUERY PLAN {}", sqlite3_sql(s));
        sqlite3_stmt* e = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &e, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
        std::string plan;
        while (sqlite3_step(e) == SQLITE_ROW) plan += fmt::format("{}{}", plan.empty() ? "" : "; ", col(e, 3));
        sqlite3_finalize(e);
        std::printf("  %-22s %s\n", name, plan.c_str());
    }
    void explain_all() {
        explain("clustering check", unassigned_);
        explain("timeline", timeline_);
        for (sqlite3_stmt* s : search_) explain("search", s);
        explain("person_items", person_);
        explain("item_tags", tags_);
        explain("albums_with_counts", albums_);
        explain("people", people_);
        explain("memories", memories_);
    }

    std::vector<Row> rows;
    std::vector<Group> groups;
    std::vector<std::pair<std::string, std::int64_t>> albums, people;
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> tags;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* timeline_ = nullptr;
    sqlite3_stmt* search_[4] = {};
    sqlite3_stmt* person_ = nullptr;
    sqlite3_stmt* tags_ = nullptr;
    sqlite3_stmt* albums_ = nullptr;
    sqlite3_stmt* people_ = nullptr;
    sqlite3_stmt* unassigned_ = nullptr;
    sqlite3_stmt* memories_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    // `app-bench [DIR]`: with a directory, its replica is kept and reused by later runs.
    const bool keep = argc > 1;
    fs::path dir;
    if (keep) {
        dir = argv[1];
    } else {
        auto base = common::private_temp_dir();
        if (!base) die(base.error());
        dir = *base / fmt::format("app-bench-{}", ::getpid());
    }
    fs::create_directories(dir);
    if (!fs::exists(dir / "replica.sqlite")) {
        std::printf("generating %d items, %d albums, %d faces...\n", ITEMS, ALBUMS, FACES);
        generate(dir / "replica.sqlite");
    }

    auto made = app::App::create(dir, "ann", nullptr, std::nullopt);
    if (!made) die(made.error());
    app::App& app = *made;
    Reference ref(dir / "replica.sqlite");
    Writer writer(dir / "replica.sqlite");
    std::printf("query plans:\n");
    ref.explain_all();

    // Where a reload's time goes, statement by statement: ours against the same statement stepped
    // into plain structs, taken in turns.
    const std::string rev = vision::models::model_pack_revision();
    app.reload();
    ref.timeline();
    const struct {
        const char* name;
        std::function<void()> ours, reference;
    } parts[] = {
        {"count_unassigned_faces", [&] { (void)ingest::people::count_unassigned_faces(app.replica, rev); },
         [&] { (void)ref.unassigned_faces(rev); }},
        {"load_timeline", [&] { (void)state::load_timeline(app.replica); }, [&] { ref.timeline(); }},
        {"search_items \"beach\"", [&] { (void)state::search_items(app.replica, "beach"); },
         [&] { (void)ref.search("beach"); }},
        {"person_items", [&] { (void)state::person_items(app.replica, "p:7"); }, [&] { (void)ref.person("p:7"); }},
        {"day_groups", [&] { (void)state::day_groups(app.timeline); }, [&] { ref.day_groups(); }},
        {"albums_with_counts", [&] { (void)state::albums_with_counts(app.replica); }, [&] { ref.albums_with_counts(); }},
        {"load_memories (raw: rows)", [&] { (void)ingest::memories::load_memories(app.replica); },
         [&] { (void)ref.memory_rows(); }},
        {"item_tags", [&] { (void)state::item_tags(app.replica); }, [&] { ref.item_tags(); }},
        {"people", [&] { (void)state::people(app.replica); }, [&] { ref.people_list(); }},
    };
    std::printf("%-26s %10s %10s %7s\n", "statement", "ours ms", "raw ms", "ratio");
    for (const auto& p : parts) {
        const auto [ours, reference] = bench::pair_ms(RUNS, p.ours, p.reference);
        std::printf("%-26s %10.2f %10.2f %7.2f\n", p.name, ours, reference, ours / reference);
    }

    // The whole reload, with and without a search, all in the same turns, two ways:
    //  - typing: nothing wrote to the replica since the last reload, so the App filters its last
    //    full read again and keeps the other lists (target: at most 100 ms);
    //  - after a write: a third connection changes a row before each reload, on both sides, so
    //    the App reads every list again (and both page caches start cold). Here the memories and the clustering
    //    check are taken apart and left out of the ratio (the reference runs neither).
    const std::string searches[] = {"", "beach"};
    auto ours = [&](int k) {
        return [&, k] {
            app.search = searches[k];
            app.reload();
        };
    };
    auto after_write = [&](std::function<void()> reload) {
        return [&, reload] {
            writer.touch();
            reload();
        };
    };
    // Typing: keystrokes in turns, with nothing written in between.
    const auto typing_t = bench::best_of_each(RUNS, {ours(0), ours(1)});
    const auto t = bench::best_of_each(
        RUNS, {after_write(ours(0)), after_write(ours(1)),
               [&] {
                   (void)ingest::people::count_unassigned_faces(app.replica, rev);
                   (void)ingest::memories::load_memories(app.replica);
               },
               after_write([&] { ref.reload(searches[0]); }), after_write([&] { ref.reload(searches[1]); })});
    const double apart = t[2] * 1e3;
    bool over = false;
    for (int k = 0; k < 2; ++k) {
        app.search = searches[k];
        app.reload();
        ref.reload(searches[k]);
        if (app.timeline.size() != ref.rows.size() || app.days.size() != ref.groups.size())
            die(fmt::format("the two sides disagree: {} vs {} rows", app.timeline.size(), ref.rows.size()));
        const char* what = k ? " with search \"beach\"" : " without search";
        const double typing = typing_t[k] * 1e3, full = t[k] * 1e3, reference = t[3 + k] * 1e3;
        over = over || typing > 100;
        std::printf("reload%s: %zu rows, %zu days\n", what, app.timeline.size(), app.days.size());
        std::printf("  typing (replica unchanged): App %.1f ms (target <= 100)\n", typing);
        std::printf(
            "  after a write: App %.1f ms (memories and clustering check %.1f ms; %.1f ms without), reference "
            "%.1f ms, ratio %.2f (target <= 1.2)\n",
            full, apart, full - apart, reference, (full - apart) / reference);
    }
    // A local edit of the selected item through the App: the write, then what its reload reads
    // (target: the edit shows within 100 ms).
    auto local_edit = [&](int k, std::function<void()> edit) {
        return [&, k, edit] {
            app.search = searches[k];
            app.selected = 0;
            edit();
        };
    };
    auto favorite = [&] { app.toggle_favorite(); };
    auto tag = [&] {
        app.tag_input = "bench-tag";
        app.add_tag();
        const auto found = app.item_tags.find(app.timeline.at(0).id);
        if (found != app.item_tags.end())
            for (const auto& [id, name] : found->second)
                if (name == "bench-tag") return app.remove_tag(id);
    };
    for (int k = 0; k < 2; ++k) {
        app.search = searches[k];
        app.reload();
    }
    const auto edit_t = bench::best_of_each(RUNS, {local_edit(0, favorite), local_edit(1, favorite),
                                                   local_edit(0, tag), local_edit(1, tag)});
    for (int k = 0; k < 2; ++k)
        std::printf("local edit%s: favourite %.1f ms, tag added and removed %.1f ms (target <= 100 each edit)\n",
                    k ? " with search \"beach\"" : " without search", edit_t[k] * 1e3, edit_t[2 + k] * 1e3);
    if (over) std::printf("typing over 100 ms: the machine may be busy; run again\n");
    if (!keep) fs::remove_all(dir);
    return 0;
}
