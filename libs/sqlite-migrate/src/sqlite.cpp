/*
 * Wraps SQLite's C handles in owning C++ objects that report failures as values, and adds a
 * statement cache and a connection pool. A Connection owns a database handle; a Statement owns a
 * compiled statement, which goes back to the connection's cache if prepare_cached supplied it and
 * is finalised otherwise. A pooled connection returns to its pool together with its cache when it
 * is released. Writes handed to the pool are gathered into batches, which one of the calling
 * threads runs in a single transaction on a connection kept for that. Handles are opened with
 * NOMUTEX, so a connection and its statements must not be used by two threads at once.
 */
#include "sqlite-migrate/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <span>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace sqlite_migrate {

std::string SqliteFailure::text() const {
    // Connections report extended codes (2067 for a UNIQUE failure); texts show the primary one (19).
    const int primary = code & 0xff;
    // Code 0 marks a failure raised by this wrapper itself, such as a NUL in a string, and is left
    // out of the text.
    if (code != 0 && !message.empty()) return fmt::format("{} (code {})", message, primary);
    if (code != 0) return fmt::format("an SQLite error (code {})", primary);
    if (!message.empty()) return message;
    return "an SQLite error";
}

// The low byte holds the primary code, so extended variants count too: 517 (SQLITE_BUSY_SNAPSHOT)
// & 0xff is 5, SQLITE_BUSY.
bool SqliteFailure::is_busy() const {
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {
// Prefers the handle's own error state, which has the extended code and a message; rc stands in
// when there is no handle or it reports 0. Call it before anything else is done on db, as the next
// call may overwrite that state.
SqliteFailure failure_of(sqlite3* db, int rc) {
    SqliteFailure f;
    int code = db ? sqlite3_extended_errcode(db) : 0;
    if (code != 0) {
        f.code = code;
        const char* msg = sqlite3_errmsg(db);
        // Copied, because SQLite owns the text and may change it on the next call.
        if (msg) f.message = msg;
    } else {
        f.code = rc;
    }
    return f;
}

// SQLite reads a C string up to its first NUL, so whatever follows would be dropped unnoticed. The
// functions that take a path or SQL refuse such input instead.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

SqliteFailure nul_failure() { return SqliteFailure{0, "failed to process a string"}; }

}  // namespace

// The compiled statements of one connection, idle, by SQL text. Used only by the
// connection's holder; once the connection is closed (`closed`), statements coming back
// are finalised instead.
struct StatementCache {
    // The column names are kept with the statement, so reusing it does not have to read them from
    // SQLite again.
    struct Idle {
        sqlite3_stmt* stmt;
        std::vector<std::string> names;
    };
    // is_transparent together with std::equal_to<> lets find and contains take a string_view
    // without building a std::string key.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Enough for every fixed statement of a hot path; further texts are not kept.
    static constexpr std::size_t kMaxEntries = 64;
    // A statement in use is not in here: prepare_cached takes its entry out and Statement::finish
    // puts it back, so one compiled statement cannot have two holders.
    std::unordered_map<std::string, Idle, Hash, std::equal_to<>> idle;
    // Statements share ownership of the cache, so it can outlive the connection.
    bool closed = false;

    // Finalises every idle statement; statements still out are finalised when dropped.
    void close() {
        for (auto& [sql, e] : idle) sqlite3_finalize(e.stmt);
        idle.clear();
        closed = true;
    }
};

namespace {

// Every statement alive on `db` is one the cache holds idle: none is out with a holder.
bool only_cached_statements(sqlite3* db, const StatementCache* cache) {
    std::size_t live = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++live;
    // With three statements alive and two idle in the cache, one is still out and the answer is
    // false.
    return live == (cache ? cache->idle.size() : 0);
}

}  // namespace

Connection::~Connection() { release(); }

// The members are emptied before anything else happens, so a second call finds no handle and does
// nothing.
void Connection::release() {
    sqlite3* db = std::exchange(db_, nullptr);
    const auto pool = std::exchange(pool_, nullptr);
    auto cache = std::exchange(cache_, nullptr);
    if (!db) return;
    if (pool) {
        pool->give_back(db, std::move(cache));
        return;
    }
    // Has to come before the close: it marks the cache closed, so a Statement dropped later
    // finalises itself instead of going into a cache that has no connection.
    if (cache) cache->close();
    // The v2 form accepts a handle with statements still out and frees it once the last of them is
    // finalised.
    sqlite3_close_v2(db);
}

// Gives up its own handle first, then leaves `o` empty, so that the destructor of `o` releases
// nothing. Without the self check, a self-move would close the handle.
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        release();
        db_ = std::exchange(o.db_, nullptr);
        pool_ = std::move(o.pool_);
        cache_ = std::move(o.cache_);
    }
    return *this;
}

namespace {

// SQLite's global memory statistics put every allocation of every connection behind one
// process-wide mutex; nothing here reads them, and with many threads opening connections
// that mutex is the hottest lock in the process. Must run before SQLite initialises.
void configure_library() {
    // The initialiser of a static runs once even when several threads open connections together.
    // The result is ignored: if SQLite refuses the setting, it keeps its default.
    static const bool done = [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)done;
}

// Waits for a lock in short steps: SQLite's own busy wait sleeps up to 100 ms at a time,
// long after the lock came free, so under many writers a waiter loses its turn again and
// again. The budget (ms) is the same; the step grows from 50 us to 1 ms.
int short_busy_wait(void* budget_ms, int count) {
    using namespace std::chrono;
    // SQLite passes count 0 on the first call of a wait, which restarts this clock. One clock per
    // thread is enough, since a thread waits for one lock at a time.
    thread_local steady_clock::time_point started;
    const auto now = steady_clock::now();
    if (count == 0) started = now;
    // The pointer is no address but the number of milliseconds itself. Returning 0 makes SQLite
    // give up with SQLITE_BUSY; 1 makes it try again.
    if (now - started >= milliseconds(reinterpret_cast<std::intptr_t>(budget_ms))) return 0;
    // The steps are 50, 100, 200, 400 and 800 us; from count 5 on, 50 << 5 is 1600, cut to 1000.
    // Capping the shift at 5 keeps a long wait from overflowing it.
    std::this_thread::sleep_for(microseconds(std::min(1000, 50 << std::min(count, 5))));
    return 1;
}

}  // namespace

// Writes handed to the pool, and the connection that runs them. One caller at a time leads:
// it takes every write queued so far, runs them in one transaction, marks them done and
// leaves; a waiter whose write is still queued then leads the next batch.
struct ConnectionPool::Writes {
    // Lives on the stack of the thread inside ConnectionPool::write. That thread takes mu again
    // before it returns, so the entry stays valid while the leader holds mu to mark it.
    struct Queued {
        const Write* write;
        SqlResult<void> result;
        // Stored with release after `result` is written and loaded with acquire, so a waiter that
        // sees true may read the result.
        std::atomic<bool> done{false};
    };
    // Guards the queue and the changes to `leading`.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Queued*> queue;
    // Atomic because the spinning waiters in write read it without holding mu.
    std::atomic<bool> leading{false};
    // Touched by the leader only.
    std::optional<Connection> conn;

    void run(const std::string& path, std::span<Queued* const> batch);
};

// Settles the result of the batch's entries but leaves marking them done to ConnectionPool::write.
// It runs without mu; `leading` keeps a second thread out of conn.
void ConnectionPool::Writes::run(const std::string& path, std::span<Queued* const> batch) {
    auto fail = [&](std::span<Queued* const> those, const SqliteFailure& f) {
        for (auto* q : those) q->result = std::unexpected(f);
    };
    // Opened by the first batch and kept. After a failed open conn stays empty, so the next batch
    // tries again.
    if (!conn) {
        auto c = Connection::open_configured(path);
        if (!c) return fail(batch, c.error());
        conn = std::move(*c);
    }
    Connection& c = *conn;
    // Waits up to 5 seconds for the write lock. No write has run yet, so a failure here leaves
    // nothing to undo.
    if (auto b = c.begin_immediate(std::chrono::milliseconds(5000)); !b) return fail(batch, b.error());
    // These few control statements recur from batch to batch, so they go through the cache; st
    // returns to it when the lambda ends.
    auto run_kept = [&c](std::string_view sql) -> SqlResult<void> {
        auto st = c.prepare_cached(sql);
        if (!st) return std::unexpected(st.error());
        return st->run();
    };
    // Alone in its batch, a write needs no savepoint: its failure rolls the transaction back.
    const bool alone = batch.size() == 1;
    for (auto* q : batch) {
        if (!alone) {
            // The savepoint lets one failed write be undone alone: if the second of three fails,
            // the first and third are still committed.
            if (auto s = run_kept("SAVEPOINT handed_write"); !s) {
                q->result = std::unexpected(s.error());
                continue;
            }
        }
        try {
            q->result = (*q->write)(c);
        } catch (...) {
            // The other writes of the batch still get their answers.
            q->result = std::unexpected(SqliteFailure{0, "a write failed"});
        }
        if (!c.in_transaction()) {
            // SQLite rolled the whole transaction back (a full disk, say): nothing of the
            // batch is written, and the writes after this one are not tried.
            const SqliteFailure f = q->result ? SqliteFailure{0, "a write ended its transaction"} : q->result.error();
            return fail(batch, f);
        }
        if (alone) {
            if (!q->result) {
                (void)c.exec("ROLLBACK");
                return;
            }
            continue;
        }
        SqlResult<void> ended = q->result ? run_kept("RELEASE handed_write") : run_kept("ROLLBACK TO handed_write");
        // ROLLBACK TO undoes the write but leaves the savepoint open, so it has to be released as
        // well before the next write sets its own.
        if (ended && !q->result) ended = run_kept("RELEASE handed_write");
        // If the savepoint cannot be ended, the whole transaction is given up, and writes that had
        // already succeeded are answered with this failure too.
        if (!ended) {
            (void)c.exec("ROLLBACK");
            return fail(batch, ended.error());
        }
    }
    if (auto r = run_kept("COMMIT"); !r) {
        if (c.in_transaction()) (void)c.exec("ROLLBACK");
        // Writes that had succeeded are now failures, since nothing was stored. Those that failed
        // by themselves keep their own error.
        for (auto* q : batch)
            if (q->result) q->result = std::unexpected(r.error());
    }
}

ConnectionPool::ConnectionPool(std::string path, std::size_t max_idle)
    : path_(std::move(path)), max_idle_(max_idle), writes_(std::make_unique<Writes>()) {}

// The pool has to be owned by a shared_ptr, because acquire calls shared_from_this to give the
// connection a share in it.
std::shared_ptr<ConnectionPool> ConnectionPool::create(std::string path, std::size_t max_idle) {
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(path), max_idle));
}

// Blocks until the write has been run, by this thread as leader or by another one, so queuing a
// bare pointer to `write` is enough. A write must not call this on the same pool: its thread is
// the leader that the inner call would wait for.
SqlResult<void> ConnectionPool::write(const Write& write) {
    Writes& w = *writes_;
    Writes::Queued mine{&write, {}};
    std::unique_lock lock(w.mu);
    w.queue.push_back(&mine);
    while (!mine.done.load(std::memory_order_acquire)) {
        if (w.leading.load(std::memory_order_relaxed)) {
            // A batch takes tens of microseconds: yielding the core meanwhile (to the leader,
            // when it waits for one) costs less than sleeping and being woken.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(60);
            while (!mine.done.load(std::memory_order_acquire) && w.leading.load(std::memory_order_relaxed) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
            // Both flags are read again under mu, which the leader holds while changing them, so
            // its notify_all cannot fall between this test and the wait.
            if (!mine.done.load(std::memory_order_relaxed) && w.leading.load(std::memory_order_relaxed)) w.cv.wait(lock);
            continue;
        }
        // With no leader and its own write not done, this thread's entry must still be in the
        // queue, so the batch it takes contains it and the loop ends afterwards.
        w.leading.store(true, std::memory_order_relaxed);
        std::vector<Writes::Queued*> batch;
        // Leaves an empty queue behind, which fills up for the next batch while mu is free during
        // the run.
        batch.swap(w.queue);
        lock.unlock();
        w.run(path_, batch);
        lock.lock();
        // The entries are marked before `leading` is cleared, within one hold of mu. Otherwise a
        // waiter could find no leader and its write not done, and lead a batch that lacks its own
        // entry.
        for (auto* q : batch) q->done.store(true, std::memory_order_release);
        w.leading.store(false, std::memory_order_relaxed);
        w.cv.notify_all();
    }
    return std::move(mine.result);
}

// Counts the writes waiting for the next batch; those of a running batch have already left the
// queue.
std::size_t ConnectionPool::writes_queued() const {
    std::lock_guard lock(writes_->mu);
    return writes_->queue.size();
}

// Connections from acquire hold a share of the pool, so none is out by now and the idle handles
// are what remains. The writing connection belongs to no pool and closes itself.
ConnectionPool::~ConnectionPool() {
    for (auto& [db, cache] : idle_) {
        if (cache) cache->close();
        sqlite3_close_v2(db);
    }
}

std::size_t ConnectionPool::idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

// Reuses the handle returned last, along with its cache, or opens a new one. max_idle_ limits how
// many handles are kept, not how many can be out.
SqlResult<Connection> ConnectionPool::acquire() {
    sqlite3* db = nullptr;
    std::shared_ptr<StatementCache> cache;
    {
        // The lock covers the list alone, so opening a file further down does not hold up other
        // threads.
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            db = idle_.back().first;
            cache = std::move(idle_.back().second);
            idle_.pop_back();
        }
    }
    if (!db) {
        auto c = Connection::open_configured(path_);
        if (!c) return c;
        // Takes the handle away from c, whose destructor would otherwise close it.
        db = std::exchange(c->db_, nullptr);
    }
    Connection c(db);
    c.pool_ = shared_from_this();
    c.cache_ = std::move(cache);
    return c;
}

void ConnectionPool::give_back(sqlite3* db, std::shared_ptr<StatementCache> cache) {
    // A statement still alive with a holder would keep running on the next holder's
    // connection; the cache's idle statements are reset and belong to the connection.
    bool keep = only_cached_statements(db, cache.get());
    // A transaction the holder left open must not pass to the next one. The handle is kept only if
    // the ROLLBACK worked and autocommit is back on.
    if (keep && sqlite3_get_autocommit(db) == 0) {
        keep = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_get_autocommit(db) != 0;
    }
    if (keep) {
        std::lock_guard lock(mu_);
        // A full list falls through to the closing code below, as does a handle that failed the
        // checks.
        if (idle_.size() < max_idle_) {
            idle_.emplace_back(db, std::move(cache));
            return;
        }
    }
    if (cache) cache->close();
    sqlite3_close_v2(db);
}


// Creates a missing file. SQLite does not read the contents here, so a file that is no database is
// reported by the first statement instead.
SqlResult<Connection> Connection::open(const std::string& path) {
    if (has_nul(path)) return std::unexpected(nul_failure());
    configure_library();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still yield a handle. It holds the error, so it is read first and then
        // closed.
        auto f = failure_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(f);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

// Lacks the CREATE flag, so a missing file is a failure here.
SqlResult<Connection> Connection::open_readonly(const std::string& path) {
    if (has_nul(path)) return std::unexpected(nul_failure());
    configure_library();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        auto f = failure_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(f);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

SqlResult<Connection> Connection::open_configured(const std::string& path) {
    auto c = open(path);
    if (!c) return c;
    // Set first, so that the statements after it wait for a lock instead of failing at once. WAL
    // mode is stored in the file, while the other two settings last as long as this connection.
    if (auto r = c->exec("PRAGMA busy_timeout = 5000;"); !r) return std::unexpected(r.error());
    if (auto r = c->exec("PRAGMA journal_mode = WAL;"); !r) return std::unexpected(r.error());
    if (auto r = c->exec("PRAGMA synchronous = NORMAL;"); !r) return std::unexpected(r.error());
    return c;
}

SqlResult<void> Connection::begin_immediate(std::chrono::milliseconds busy_timeout) {
    // A connection has one busy handler. This one serves the BEGIN below, and sqlite3_busy_timeout
    // then replaces it with SQLite's own wait on the same budget.
    sqlite3_busy_handler(db_, &short_busy_wait, reinterpret_cast<void*>(static_cast<std::intptr_t>(busy_timeout.count())));
    auto r = exec("BEGIN IMMEDIATE");
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
    return r;
}

// Runs the statements in `sql` one after another and drops their rows. If one fails, the effects
// of those before it stay unless the caller has a transaction to roll back. The copy supplies the
// terminating NUL that sqlite3_exec needs.
SqlResult<void> Connection::exec(std::string_view sql) {
    if (has_nul(sql)) return std::unexpected(nul_failure());
    std::string s(sql);
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(failure_of(db_, rc));
    return {};
}

// Compiles the first statement in `sql`; text with several belongs in exec. The length is passed
// along, so the view needs no terminator.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
    if (has_nul(sql)) return std::unexpected(nul_failure());
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(failure_of(db_, rc));
    }
    return Statement(stmt, db_);
}

// Asking twice for the same text while the first statement is out gives two separate ones; the
// second to come back finds its text in the cache and is finalised.
SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
    if (!cache_) cache_ = std::make_shared<StatementCache>();
    if (auto it = cache_->idle.find(sql); it != cache_->idle.end()) {
        // Extracting the node allows the key and the names to be moved out instead of copied.
        auto node = cache_->idle.extract(it);
        Statement st;
        st.stmt_ = node.mapped().stmt;
        st.conn_ = db_;
        st.names_ = std::move(node.mapped().names);
        st.sql_ = std::move(node.key());
        st.home_ = cache_;
        return st;
    }
    auto st = prepare(sql);
    if (!st) return st;
    // home_ and sql_ are what make finish() put this new statement into the cache when its holder
    // drops it.
    st->home_ = cache_;
    st->sql_ = std::string(sql);
    return st;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
// Asks SQLite rather than keeping a flag, because some failures roll a transaction back without a
// ROLLBACK.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
SqliteFailure Connection::failure(int fallback_code) const { return failure_of(db_, fallback_code); }

// Reads the names once for the look-ups by name. SQL text that is empty or just a comment compiles
// to a null statement, which gets no columns.
Statement::Statement(sqlite3_stmt* s, sqlite3* c) : stmt_(s), conn_(c) {
    int n = s ? sqlite3_column_count(s) : 0;
    names_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(s, i);
        names_.emplace_back(name ? name : "");
    }
}

Statement::~Statement() { finish(); }

void Statement::finish() {
    sqlite3_stmt* s = std::exchange(stmt_, nullptr);
    auto home = std::exchange(home_, nullptr);
    if (!s) return;
    if (home && !home->closed && home->idle.size() < StatementCache::kMaxEntries && !home->idle.contains(sql_)) {
        // Reset ends a read that was left halfway, which would otherwise keep its lock; clearing
        // the bindings keeps old values from reaching the next user.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        home->idle.emplace(std::move(sql_), StatementCache::Idle{s, std::move(names_)});
        return;
    }
    sqlite3_finalize(s);
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // The statement held so far must be returned or finalised before stmt_ is overwritten, or
        // it would leak.
        finish();
        stmt_ = std::exchange(o.stmt_, nullptr);
        conn_ = o.conn_;
        names_ = std::move(o.names_);
        home_ = std::move(o.home_);
        sql_ = std::move(o.sql_);
    }
    return *this;
}

// Evaluates the bind call once and returns from the enclosing method, so it has to be the method's
// last statement.
#define PIXORA_BIND_CHECK(rc)                                      \
    do {                                                           \
        int rc_ = (rc);                                            \
        if (rc_ != SQLITE_OK) return std::unexpected(failure_of(conn_, rc_)); \
        return {};                                                 \
    } while (0)

// Parameter indexes start at 1, as in SQLite itself.
SqlResult<void> Statement::bind(int index, std::int64_t v) { PIXORA_BIND_CHECK(sqlite3_bind_int64(stmt_, index, v)); }
SqlResult<void> Statement::bind(int index, double v) { PIXORA_BIND_CHECK(sqlite3_bind_double(stmt_, index, v)); }
SqlResult<void> Statement::bind(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. insert_record relies on this
    // when it binds the temporary string that checksum returns.
    PIXORA_BIND_CHECK(
        sqlite3_bind_text64(stmt_, index, v.data(), static_cast<sqlite3_uint64>(v.size()), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlResult<void> Statement::bind_blob(int index, const void* data, std::size_t size) {
    PIXORA_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, data, static_cast<sqlite3_uint64>(size), SQLITE_TRANSIENT));
}
SqlResult<void> Statement::bind_null(int index) { PIXORA_BIND_CHECK(sqlite3_bind_null(stmt_, index)); }
#undef PIXORA_BIND_CHECK

// The name includes its prefix, as in ":id"; an unknown name gives 0.
int Statement::parameter_index(const char* name) const { return sqlite3_bind_parameter_index(stmt_, name); }

// True means a row is ready for the getters, false that the statement has finished.
SqlResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(failure_of(conn_, rc));
}

SqlResult<void> Statement::run() {
    while (true) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

// sqlite3_reset repeats the error of the last step, which step() has already reported, so its
// result is not looked at.
SqlResult<void> Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return {};
}

int Statement::column_count() const { return static_cast<int>(names_.size()); }

// Compares names exactly, including case, and takes the first of equal names. The getters turn the
// -1 into 0, an empty value or null.
int Statement::column_index(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<int>(i);
    return -1;
}

bool Statement::is_null(std::string_view name) const {
    int i = column_index(name);
    return i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

std::int64_t Statement::get_int(std::string_view name) const {
    int i = column_index(name);
    return i < 0 ? 0 : sqlite3_column_int64(stmt_, i);
}

double Statement::get_double(std::string_view name) const {
    int i = column_index(name);
    return i < 0 ? 0.0 : sqlite3_column_double(stmt_, i);
}

std::string Statement::get_text(std::string_view name) const {
    int i = column_index(name);
    if (i < 0) return {};
    // The text is fetched before its size, because fetching may convert the value and the size
    // must be that of the converted text. It is copied since the pointer does not outlast the next
    // step.
    const auto* p = sqlite3_column_text(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string{};
}

std::vector<unsigned char> Statement::get_blob(std::string_view name) const {
    int i = column_index(name);
    if (i < 0) return {};
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>{};
}

// Tells NULL from a stored 0, which get_int cannot. A name that is no column gives none as well.
std::optional<std::int64_t> Statement::get_opt_int(std::string_view name) const {
    if (is_null(name)) return std::nullopt;
    return get_int(name);
}
std::optional<double> Statement::get_opt_double(std::string_view name) const {
    if (is_null(name)) return std::nullopt;
    return get_double(name);
}
std::optional<std::string> Statement::get_opt_text(std::string_view name) const {
    if (is_null(name)) return std::nullopt;
    return get_text(name);
}

// Takes the write lock at once, whereas deferred waits until a statement needs one. The
// transaction keeps a pointer to `c`, which must outlive it and not be moved from meanwhile.
SqlResult<Transaction> Transaction::immediate(Connection& c) {
    if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Transaction(&c);
}

SqlResult<Transaction> Transaction::deferred(Connection& c) {
    if (auto r = c.exec("BEGIN"); !r) return std::unexpected(r.error());
    return Transaction(&c);
}

Transaction::~Transaction() { rollback(); }

// Succeeds without doing anything once the transaction has ended. c_ is cleared on both paths, so
// the destructor cannot roll back a later transaction on the same connection.
SqlResult<void> Transaction::commit() {
    if (!c_) return {};
    auto r = c_->exec("COMMIT");
    if (!r) {
        // A failed COMMIT can leave the transaction open; end it so the connection stays usable.
        if (c_->in_transaction()) (void)c_->exec("ROLLBACK");
        c_ = nullptr;
        return r;
    }
    c_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (c_) {
        // SQLite may already have ended the transaction after a failure, and a ROLLBACK without
        // one is an error.
        if (c_->in_transaction()) (void)c_->exec("ROLLBACK");
        c_ = nullptr;
    }
}

}  // namespace sqlite_migrate
