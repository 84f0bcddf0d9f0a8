#include "pixoraserver_repo/sweep.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace pixoraserver::repo::sweep {

namespace {
constexpr std::array<std::pair<std::string_view, BlobClass>, 5> kColumns = {{
    {"orig_hash", BlobClass::Orig},
    {"avif_hash", BlobClass::Avif},
    {"mkv_hash", BlobClass::Mkv},
    {"thumb_hash", BlobClass::Thumb},
    {"preview_hash", BlobClass::Preview},
}};

std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                         : std::numeric_limits<std::int64_t>::max();
    return out;
}
}  // namespace

RepoResult<void> referenced_hashes(sqlite_migrate::Connection& conn, std::string_view column, BlobClass c,
                                   std::int64_t cutoff, ReferencedSets& sets) {
    bool known = false;
    for (const auto& [name, cls] : kColumns) known = known || name == column;
    // The column name goes into the SQL text, so only the schema's own names pass.
    if (!known) return std::unexpected(RepoError::invalid(fmt::format("not a blob hash column: {}", column)));
    // deleted_at is the trashing device's clock: a trash is also kept while the library
    // accepted it within the grace, however far behind that clock was. A stamp ahead of the
    // library's clock says nothing of when the trash happened: the acceptance alone counts
    // for it, or a device a year ahead would keep its trash for that year.
    auto st = conn.prepare(fmt::format(
        "SELECT DISTINCT {0} FROM items WHERE {0} IS NOT NULL AND (deleted_at IS NULL OR "
        "(deleted_at > ?1 AND (deleted_at <= ?2 OR "
        "NOT EXISTS (SELECT 1 FROM trash_accepted WHERE item_id = items.id))) OR "
        "EXISTS (SELECT 1 FROM trash_accepted WHERE item_id = items.id AND accepted_at > ?1))",
        column));
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto r = st->bind(1, cutoff); !r) return std::unexpected(RepoError::sqlite(r.error()));
    if (auto r = st->bind(2, now_unix()); !r) return std::unexpected(RepoError::sqlite(r.error()));
    auto& set = sets[c];
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(RepoError::sqlite(row.error()));
        if (!*row) break;
        set.insert(st->get_text(column));
    }
    return {};
}

namespace {
RepoResult<bool> library_named_blobs(sqlite_migrate::Connection& conn) {
    auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM items) AS any_item");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    return *row && st->get_int("any_item") != 0;
}
}  // namespace

RepoResult<SweepCounts> run_sweep(const Db& db, BlobStore& store, std::int64_t grace_seconds) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    std::int64_t now = now_unix();
    std::int64_t cutoff = sub_saturating(now, grace_seconds < 0 ? 0 : grace_seconds);

    // An acceptance stamped while the clock ran ahead (set back since) would keep its trash
    // until the clock caught up: it counts as accepted now, and the grace runs from here.
    bool any_ahead = false;
    {
        auto st = conn->prepare("SELECT EXISTS(SELECT 1 FROM trash_accepted WHERE accepted_at > ?1) AS any_ahead");
        if (!st) return std::unexpected(RepoError::sqlite(st.error()));
        if (auto b = st->bind(1, now); !b) return std::unexpected(RepoError::sqlite(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(RepoError::sqlite(row.error()));
        any_ahead = *row && st->get_int("any_ahead") != 0;
    }
    if (any_ahead) {
        auto pulled_back = db::write(db, [&](sqlite_migrate::Connection& w) -> sqlite_migrate::SqlResult<void> {
            auto st = w.prepare_cached("UPDATE trash_accepted SET accepted_at = ?1 WHERE accepted_at > ?1");
            if (!st) return std::unexpected(st.error());
            if (auto b = st->bind_all(now); !b) return b;
            return st->run();
        });
        if (!pulled_back) return std::unexpected(pulled_back.error());
    }

    ReferencedSets sets;
    for (auto c : kBlobClasses) sets[c];
    for (const auto& [column, cls] : kColumns)
        if (auto r = referenced_hashes(*conn, column, cls, cutoff, sets); !r) return std::unexpected(r.error());

    SweepCounts counts;
    for (const auto& [cls, set] : sets) counts.referenced += set.size();

    // Item rows are never deleted: a library without one has never named a blob, so the
    // blobs beside it are another library's (a new, empty database opened where the real one
    // was expected), not its garbage. None of them is deleted.
    auto named_any = library_named_blobs(*conn);
    if (!named_any) return std::unexpected(named_any.error());

    // A blob is read by its hash in whichever class holds it, and an upload is answered done
    // when the bytes are stored under any class: a blob named under one class keeps its copy
    // in every class, or the item naming it would lose it with the other class's last item.
    auto named = [&](const std::string& hash) {
        for (const auto& [cls, set] : sets)
            if (set.contains(hash)) return true;
        return false;
    };
    if (*named_any) {
        for (auto c : kBlobClasses) {
            auto listed = store.list(c);
            if (!listed) return std::unexpected(listed.error());
            for (const auto& hash : *listed) {
                if (named(hash)) continue;
                // Blobs arrive before the item rows that name them: keep a young one.
                auto at = store.stored_at(c, hash);
                if (!at) return std::unexpected(at.error());
                if (!*at) continue;
                // Marked while the clock ran ahead (set back since): young as of now, and marked
                // so, or it would stay until the clock reached its mark.
                if (**at > now) {
                    if (auto kept = store.keep(c, hash); !kept) return std::unexpected(kept.error());
                    continue;
                }
                if (**at >= cutoff) continue;
                // Checked again with the removal: an upload may have found the blob stored
                // (and marked it young) since, and its item be on its way.
                auto removed = store.remove_if_older(c, hash, cutoff);
                if (!removed) return std::unexpected(removed.error());
                if (*removed) ++counts.deleted;
            }
        }
    }

    auto stale = store.sweep_staging(kStagingAgeSeconds);
    if (!stale) return std::unexpected(stale.error());
    counts.stale_staging_deleted = *stale;
    return counts;
}

std::string format_counts(const SweepCounts& c) {
    return fmt::format("SweepCounts {{ referenced: {}, deleted: {}, stale_staging_deleted: {} }}", c.referenced,
                       c.deleted, c.stale_staging_deleted);
}

void sweep_and_report(const Db& db, BlobStore& store, std::FILE* out) {
    auto r = run_sweep(db, store, kGraceSeconds);
    std::string line = r ? fmt::format("sweep: {}\n", format_counts(*r))
                         : fmt::format("sweep failed (will retry tomorrow): {}\n", r.error().message());
    std::fputs(line.c_str(), out);
    std::fflush(out);
}

void sweep_loop(Db db, std::shared_ptr<BlobStore> store, std::shared_ptr<common::Clock> clock) {
    while (true) {
        sweep_and_report(db, *store);
        clock->sleep_for(std::chrono::seconds(kPeriodSeconds));
    }
}

}  // namespace pixoraserver::repo::sweep
