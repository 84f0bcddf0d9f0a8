// app-bench: what App::reload costs over the bare SQL it runs.
//
// A generated replica of 100,000 items (tags on a fifth of them, 200 albums of 100 items,
// 30,000 faces of 300 people, labels and recognised text) is reloaded by the App, with and
// without a search text, and by a reference that steps the same statements into plain structs
// through the sqlite3 C API on its own connection, filters with the same hash sets and groups
// the days. The memories and the people clustering check, which the reload also runs, are
// timed apart and left out of the ratio.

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

class Reference {
public:
    explicit Reference(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) die("open");
        auto prep = [&](const char* sql) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
            return s;
        };
        timeline_ = prep(
            "SELECT id, taken_at, tz_offset_min, kind, favorite, rotation, placehash, thumb_hash, preview_hash, "
            "filename FROM items WHERE deleted_at IS NULL ORDER BY taken_at DESC, id");
        search_[0] = prep("SELECT id FROM items WHERE filename LIKE ?1 ESCAPE '\\'");
        search_[1] = prep(
            "SELECT it.item_id FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE it.removed_at IS NULL AND "
            "t.deleted_at IS NULL AND t.name LIKE ?1 ESCAPE '\\'");
        search_[2] = prep("SELECT item_id FROM item_labels WHERE label LIKE ?1 ESCAPE '\\'");
        search_[3] = prep("SELECT item_id FROM item_text WHERE text LIKE ?1 ESCAPE '\\'");
        tags_ = prep(
            "SELECT it.item_id, t.id, t.name FROM item_tags it JOIN tags t ON t.id = it.tag_id AND t.deleted_at IS "
            "NULL WHERE it.removed_at IS NULL ORDER BY t.name, t.id");
        albums_ = prep(
            "SELECT a.id, a.title, (SELECT COUNT(*) FROM album_items ai WHERE ai.album_id = a.id AND ai.deleted_at "
            "IS NULL) FROM albums a WHERE a.deleted_at IS NULL ORDER BY a.title, a.id");
        people_ = prep(
            "SELECT person_id, COUNT(DISTINCT item_id), MIN(item_id) FROM item_faces WHERE person_id IS NOT NULL "
            "GROUP BY person_id ORDER BY COUNT(DISTINCT item_id) DESC, person_id");
    }

    void reload(const std::string& search) {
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
        if (!search.empty()) {
            std::unordered_set<std::string> ids;
            const std::string pattern = "%" + search + "%";
            for (sqlite3_stmt* s : search_) {
                sqlite3_bind_text(s, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
                while (sqlite3_step(s) == SQLITE_ROW) ids.insert(col(s, 0));
                sqlite3_reset(s);
            }
            std::erase_if(rows, [&](const Row& r) { return !ids.contains(r.id); });
        }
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
        albums.clear();
        while (sqlite3_step(albums_) == SQLITE_ROW)
            albums.emplace_back(col(albums_, 0) + col(albums_, 1), sqlite3_column_int64(albums_, 2));
        sqlite3_reset(albums_);
        tags.clear();
        while (sqlite3_step(tags_) == SQLITE_ROW) tags[col(tags_, 0)].emplace_back(col(tags_, 1), col(tags_, 2));
        sqlite3_reset(tags_);
        people.clear();
        while (sqlite3_step(people_) == SQLITE_ROW)
            people.emplace_back(col(people_, 0) + col(people_, 2), sqlite3_column_int64(people_, 1));
        sqlite3_reset(people_);
    }

    std::vector<Row> rows;
    std::vector<Group> groups;
    std::vector<std::pair<std::string, std::int64_t>> albums, people;
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> tags;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* timeline_ = nullptr;
    sqlite3_stmt* search_[4] = {};
    sqlite3_stmt* tags_ = nullptr;
    sqlite3_stmt* albums_ = nullptr;
    sqlite3_stmt* people_ = nullptr;
};

}  // namespace

int main() {
    auto base = common::private_temp_dir();
    if (!base) die(base.error());
    const fs::path dir = *base / fmt::format("app-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::printf("generating %d items, %d albums, %d faces...\n", ITEMS, ALBUMS, FACES);
    generate(dir / "replica.sqlite");

    auto made = app::App::create(dir, "ann", nullptr, std::nullopt);
    if (!made) die(made.error());
    app::App& app = *made;
    Reference ref(dir / "replica.sqlite");

    const std::string rev = vision::models::model_pack_revision();
    const double memories_ms = bench::median_ms(5, [&] { (void)ingest::memories::load_memories(app.replica); }, 1);
    const double cluster_ms =
        bench::median_ms(5, [&] { (void)ingest::people::count_unassigned_faces(app.replica, rev); }, 1);
    std::printf("memories (load_memories): %.1f ms; clustering check (count_unassigned_faces): %.2f ms\n", memories_ms,
                cluster_ms);

    // Where a reload's time goes, query by query.
    const struct {
        const char* name;
        std::function<void()> run;
    } parts[] = {
        {"load_timeline", [&] { (void)state::load_timeline(app.replica); }},
        {"search_items", [&] { (void)state::search_items(app.replica, "beach"); }},
        {"item_tags", [&] { (void)state::item_tags(app.replica); }},
        {"albums_with_counts", [&] { (void)state::albums_with_counts(app.replica); }},
        {"people", [&] { (void)state::people(app.replica); }},
        {"day_groups", [&] { (void)state::day_groups(app.timeline); }},
    };
    app.reload();
    for (const auto& p : parts) std::printf("  %s: %.1f ms\n", p.name, bench::median_ms(5, p.run, 1));

    for (const char* search : {"", "beach"}) {
        app.search = search;
        const auto [ours, reference] = bench::pair_ms(RUNS, [&] { app.reload(); }, [&] { ref.reload(search); });
        const double statements = ours - memories_ms - cluster_ms;
        std::printf(
            "reload%s: %zu rows, %zu days; App %.1f ms (%.1f ms without memories and clustering), reference %.1f ms, "
            "ratio %.2f\n",
            *search ? " with search \"beach\"" : " without search", app.timeline.size(), app.days.size(), ours,
            statements, reference, statements / reference);
        if (app.timeline.size() != ref.rows.size() || app.days.size() != ref.groups.size())
            die(fmt::format("the two sides disagree: {} vs {} rows", app.timeline.size(), ref.rows.size()));
    }
    fs::remove_all(dir);
    return 0;
}
