/*
 * Keeps a queue of blobs to send in the replica's upload_queue table and empties it from a worker
 * loop. Enqueuing adds pending rows; drain_upload_queue reads them in seq order, checks the gate,
 * hands each to the uploader and marks it done or failed. A failure is sorted by UploadError into
 * one that concerns the connection, which pauses the whole loop, or one that concerns the entry,
 * which is put aside while the others go on. Waiting times live only in the loop's memory, while
 * state and attempts are in the table.
 */
#include "pixorafe/sync/upload/upload.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "../text.hpp"
#include "encoding/utf8.hpp"

namespace pixorafe::sync::upload {

using replica::ReplicaError;
using replica::ReplicaResult;
using replica::detail::sql_error;

namespace {

// Done rows stay in the table, so a blob already sent under the same hash and class is not queued
// again, whatever its path.
constexpr std::string_view kEnqueue =
    "INSERT INTO upload_queue (path, hash, class, created_at)\n"
    "VALUES (?, ?, ?, unixepoch())\n"
    "ON CONFLICT (hash, class) DO NOTHING";
constexpr std::string_view kNext =
    "SELECT seq, path, hash, class, attempts FROM upload_queue\n"
    "WHERE state = 'pending' ORDER BY seq LIMIT ?";
constexpr std::string_view kAfter =
    "SELECT seq, path, hash, class, attempts FROM upload_queue\n"
    "WHERE state = 'pending' AND seq > ? ORDER BY seq LIMIT ?";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM upload_queue WHERE state = 'pending'";
constexpr std::string_view kDone = "UPDATE upload_queue SET state = 'done' WHERE seq = ?";
constexpr std::string_view kBump = "UPDATE upload_queue SET attempts = attempts + 1 WHERE seq = ?";

// Steps the statement to its end and returns the rows in query order. The type check depends on
// the column order shared by kNext and kAfter; one wrong row fails the whole read, and no partial
// list is returned.
ReplicaResult<std::vector<UploadEntry>> read_entries(replica::CachedStatement& st) {
    std::vector<UploadEntry> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(sql_error(row.error()));
        if (!*row) return out;
        // Types are checked before the getters run, because SQLite may convert a value when it is
        // read and would hide a wrong type.
        sqlite3_stmt* raw = st->raw();
        const int types[5] = {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER};
        for (int i = 0; i < 5; ++i)
            if (sqlite3_column_type(raw, i) != types[i])
                return std::unexpected(ReplicaError::bad_row(fmt::format("upload_queue column {} has the wrong type", i)));
        UploadEntry e;
        e.seq = st->get_int("seq");
        e.path = std::filesystem::path(st->get_text("path"));
        e.hash = st->get_text("hash");
        e.cls = st->get_text("class");
        e.attempts = st->get_int("attempts");
        out.push_back(std::move(e));
    }
}

// Failures are dropped on purpose of the loop: a row that could not be marked done stays pending,
// and a later sweep sends it again.
void run_ignoring(replica::Replica& r, std::string_view sql, std::int64_t seq) {
    auto st = r.cached(sql);
    if (!st) return;
    if (auto b = (*st)->bind_all(seq); !b) return;
    (void)(*st)->run();
}

}  // namespace

// The kind decides what the drain loop does: a connection error ends the batch and waits, an entry
// error sets aside one blob. For example, a 503 pauses the queue and a 413 does not.
UploadError UploadError::from_sync(const SyncError& e) {
    const auto status = e.http_status();
    switch (e.kind()) {
        case SyncError::Kind::Offline:
        case SyncError::Kind::SchemaMismatch: return connection(e.message());
        case SyncError::Kind::Denied:
            // A refused login belongs to the connection; any other refusal (400 for bytes
            // that do not match the hash, 404, 413 ...) to this entry alone.
            if (status == 401 || status == 403) return connection(e.message());
            return entry(e.message());
        case SyncError::Kind::Server:
            if (status && *status >= 500) return connection(e.message(), e.counts_as_attempt());
            return entry(e.message());
    }
    // Reached by a kind the switch does not return for; it is charged to the entry.
    return entry(e.message());
}

// The level rules apply only without level_exempt. With min_level 20, level 15 is closed, but open
// once exempt; require_level_exempt closes the gate at any level unless exempt.
bool gate_open(const UploadConditions& c, const UploadPolicy& p) {
    if (!c.available) return false;
    if (c.restricted && p.skip_restricted) return false;
    if (!c.level_exempt && (c.level < p.min_level || p.require_level_exempt)) return false;
    return true;
}

ReplicaResult<void> enqueue_upload(replica::Replica& r, const std::filesystem::path& path, std::string_view hash,
                                   std::string_view cls) {
    auto st = r.cached(kEnqueue);
    if (!st) return std::unexpected(sql_error(st.error()));
    // The entry outlives the run: a path relative to this run's working directory (a relative
    // data directory) would name nothing for a later run started elsewhere, and the blob would
    // never reach the server.
    std::error_code ec;
    std::filesystem::path whole = path.is_relative() ? std::filesystem::absolute(path, ec) : path;
    // If the absolute path cannot be formed, the path is queued as given.
    if (ec) whole = path;
    // Bytes the path encoding cannot show as UTF-8 become U+FFFD.
    const std::string p = encoding::utf8::lossy(whole.native());
    if (auto b = (*st)->bind_all(p, hash, cls); !b) return std::unexpected(sql_error(b.error()));
    if (auto s = (*st)->run(); !s) return std::unexpected(sql_error(s.error()));
    return {};
}

// Unreadable classes and blobs that cannot be located are skipped, but a database error ends the
// walk; rows added before it are not undone here. The count includes blobs whose row already
// existed.
ReplicaResult<std::uint64_t> queue_local_blobs(replica::Replica& r, pixoraserver::repo::FileBlobStore& store) {
    std::uint64_t count = 0;
    for (auto c : pixoraserver::repo::kBlobClasses) {
        auto hashes = store.list(c);
        if (!hashes) continue;
        for (const std::string& hash : *hashes) {
            auto found = store.locate(hash);
            if (!found || !*found) continue;
            if (auto e = enqueue_upload(r, (*found)->first, hash, pixoraserver::repo::blob_class_name(c)); !e)
                return std::unexpected(e.error());
            ++count;
        }
    }
    return count;
}

ReplicaResult<std::vector<UploadEntry>> upload_queue_next(replica::Replica& r, std::int64_t limit) {
    auto st = r.cached(kNext);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind_all(limit); !b) return std::unexpected(sql_error(b.error()));
    return read_entries(*st);
}

// Pages by seq instead of by offset, so rows that leave the pending state between two calls do not
// shift the next page.
ReplicaResult<std::vector<UploadEntry>> upload_queue_after(replica::Replica& r, std::int64_t after_seq,
                                                           std::int64_t limit) {
    auto st = r.cached(kAfter);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind_all(after_seq, limit); !b) return std::unexpected(sql_error(b.error()));
    return read_entries(*st);
}

ReplicaResult<std::int64_t> pending_upload_count(replica::Replica& r) {
    auto st = r.cached(kCount);
    if (!st) return std::unexpected(sql_error(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return 0;
    return static_cast<std::int64_t>(sqlite3_column_int64((*st)->raw(), 0));
}

WaitEnd wait_on_channel(WakeChannel& ch, std::optional<std::chrono::milliseconds> limit) {
    std::optional<Wake> got = limit ? ch.recv_for(*limit) : ch.recv();
    if (got) return WaitEnd::Message;
    // An empty receive means either a timeout or a closed channel, and only closed() tells them
    // apart.
    return ch.closed() ? WaitEnd::Closed : WaitEnd::Timeout;
}

// Runs until stop is set or the wake channel closes, sweeping the pending rows from the oldest to
// the newest. Suppose entry 2 of 1, 2, 3 fails alone: after moves on to 3, the next read is empty,
// after returns to 0, and the following sweep finds only entry 2, still set aside, so the loop
// sleeps until it is due.
void drain_upload_queue(replica::Replica& r, const std::shared_ptr<BlobUploader>& uploader,
                        const std::function<UploadConditions()>& conditions, const UploadPolicy& policy,
                        WakeChannel& wake, const std::atomic<bool>& stop,
                        const std::function<void(std::uint64_t)>& report, const DrainSeams& seams) {
    using std::chrono::milliseconds;
    using Steady = std::chrono::steady_clock;
    struct Aside {
        Steady::time_point until;
        std::chrono::seconds span;
    };
    std::map<std::int64_t, Aside> aside;  // by seq
    std::chrono::seconds gate_wait = GATE_WAIT_FIRST;
    std::chrono::seconds conn_wait = CONNECTION_WAIT_FIRST;
    std::int64_t after = 0;  // the sweep's position: batches read on past set-aside entries

    auto set_aside_now = [&](std::int64_t seq) {
        auto it = aside.find(seq);
        return it != aside.end() && seams.clock->steady_now() < it->second.until;
    };

    // Doubles the previous span up to SET_ASIDE_MAX. The record is kept after its time has passed,
    // so a further failure continues the doubling; only a successful upload erases it.
    auto set_aside = [&](std::int64_t seq) {
        auto it = aside.find(seq);
        const std::chrono::seconds span =
            it == aside.end() ? SET_ASIDE_FIRST : std::min(it->second.span * 2, SET_ASIDE_MAX);
        aside[seq] = Aside{seams.clock->steady_now() + span, span};
    };

    if (stop.load(std::memory_order_relaxed)) return;
    for (;;) {
        // Collect the next batch past the sweep's position, passing set-aside entries.
        std::vector<UploadEntry> batch;
        bool read_failed = false;
        std::int64_t cursor = after;
        // Full pages of set-aside entries would otherwise look like an empty queue, so reading
        // goes on until the batch is full or no rows remain.
        while (batch.size() < UPLOAD_BATCH) {
            auto page = upload_queue_after(r, cursor, static_cast<std::int64_t>(UPLOAD_BATCH));
            if (!page) {
                read_failed = true;
                break;
            }
            if (page->empty()) break;
            for (auto& e : *page) {
                // Moves before the set-aside check; otherwise a page of skipped entries would be
                // read again forever.
                cursor = e.seq;
                if (set_aside_now(e.seq)) continue;
                batch.push_back(std::move(e));
                if (batch.size() == UPLOAD_BATCH) break;
            }
        }

        if (read_failed || batch.empty()) {
            if (!read_failed && after != 0) {
                after = 0;  // the sweep reached the end: start the next one from the oldest
                continue;
            }
            // Nothing to send now: wait for a wake, or for the first set-aside entry to be due.
            std::optional<milliseconds> limit;
            // After a failed read, or with nothing set aside, there is no limit and only the
            // channel ends the wait. An entry already due gives a limit of zero.
            if (!read_failed && !aside.empty()) {
                auto first = std::min_element(aside.begin(), aside.end(), [](const auto& a, const auto& b) {
                                 return a.second.until < b.second.until;
                             })->second.until;
                auto now = seams.clock->steady_now();
                limit = std::chrono::duration_cast<milliseconds>(std::max(first - now, Steady::duration::zero()));
            }
            if (seams.wait(wake, limit) == WaitEnd::Closed) return;
            if (stop.load(std::memory_order_relaxed)) return;
            continue;
        }

        if (!gate_open(conditions(), policy)) {
            const WaitEnd w = seams.wait(wake, milliseconds(gate_wait));
            if (w == WaitEnd::Closed) return;
            // A wake also lengthens the next wait; only finding the gate open at this check resets
            // it.
            gate_wait = std::min(gate_wait * 2, GATE_WAIT_MAX);
            if (stop.load(std::memory_order_relaxed)) return;
            continue;
        }
        gate_wait = GATE_WAIT_FIRST;

        std::uint64_t uploaded = 0;
        bool connection_failed = false;
        for (const UploadEntry& e : batch) {
            // Conditions can change during a long batch, so they are checked again before each
            // blob. Leaving here keeps after at the last handled entry, and the next batch resumes
            // behind it.
            if (stop.load(std::memory_order_relaxed) || !gate_open(conditions(), policy)) break;
            auto res = uploader->upload(e.path, e.cls, e.hash, stop);
            if (res) {
                run_ignoring(r, kDone, e.seq);
                aside.erase(e.seq);
                ++uploaded;
                // One success shows that the server answers, so the next connection failure starts
                // from the short wait again.
                conn_wait = CONNECTION_WAIT_FIRST;
                after = e.seq;
                continue;
            }
            // Independent of the error's kind: the stored attempts count rises only when the error
            // says so.
            if (res.error().counts_attempt) run_ignoring(r, kBump, e.seq);
            if (res.error().kind == UploadError::Kind::Connection) {
                // A lasting server failure may belong to this blob alone (a 500 on every try):
                // after the wait the others go first, or one such blob would hold them all.
                if (res.error().counts_attempt) set_aside(e.seq);
                connection_failed = true;
                break;
            }
            // This entry alone failed: set it aside, longer each time, and go on.
            set_aside(e.seq);
            after = e.seq;
        }
        // The report may wait for room on the App's channel, which a stopping App no longer
        // drains: a stopping worker drops it.
        if (stop.load(std::memory_order_relaxed)) return;
        if (uploaded > 0) report(uploaded);
        if (connection_failed) {
            // The failed entry and those behind it are still pending, so the next sweep starts
            // from the oldest.
            after = 0;
            const WaitEnd w = seams.wait(wake, milliseconds(conn_wait));
            if (w == WaitEnd::Closed) return;
            conn_wait = std::min(conn_wait * 2, CONNECTION_WAIT_MAX);
            if (stop.load(std::memory_order_relaxed)) return;
        }
    }
}

}  // namespace pixorafe::sync::upload
