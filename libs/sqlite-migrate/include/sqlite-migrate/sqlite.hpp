#pragma once
// The project's one SQLite wrapper: RAII connection and statement over the C API.
// Values are always bound, never formatted into SQL. Columns are read by name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite_migrate {

// An SQLite failure: the connection's error code and message at the time of the failure.
struct SqliteFailure {
    // The extended result code (e.g. 2067, SQLITE_CONSTRAINT_UNIQUE), for decisions.
    int code = 0;
    std::string message;
    // "{message} (code {primary})", "an SQLite error (code {primary})", "{message}" or
    // "an SQLite error", where primary is the primary result code, `code & 0xff` (19 for 2067).
    std::string text() const;
    // SQLITE_BUSY or SQLITE_LOCKED (primary code).
    bool is_busy() const;
};

template <typename T>
using SqlResult = std::expected<T, SqliteFailure>;

class Statement;
class ConnectionPool;
struct StatementCache;

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)), pool_(std::move(o.pool_)), cache_(std::move(o.cache_)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens (creating when missing) a database file in read-write mode.
    static SqlResult<Connection> open(const std::string& path);
    static SqlResult<Connection> open_readonly(const std::string& path);
    // Opens a database with the three pragmas every store connection uses:
    // busy_timeout = 5000, journal_mode = WAL, synchronous = NORMAL.
    static SqlResult<Connection> open_configured(const std::string& path);

    // "BEGIN IMMEDIATE", waiting for the write lock in short steps for up to `busy_timeout`,
    // then leaves the connection with that busy time-out (as "PRAGMA busy_timeout" sets it).
    SqlResult<void> begin_immediate(std::chrono::milliseconds busy_timeout);

    // Runs one or more statements as a batch (sqlite3_exec).
    SqlResult<void> exec(std::string_view sql);
    SqlResult<Statement> prepare(std::string_view sql);
    // The same, for a fixed SQL text run again and again: the compiled statement is kept
    // with the connection (and goes back to the pool with it), so that the next
    // prepare_cached of the same text on this connection skips parsing and planning. The
    // statement comes back reset, with its bindings cleared, when dropped.
    SqlResult<Statement> prepare_cached(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;

    // The connection's current error as a failure; `fallback_code` is used when the
    // connection reports code 0.
    SqliteFailure failure(int fallback_code = 0) const;

    sqlite3* raw() const { return db_; }

private:
    friend class ConnectionPool;
    explicit Connection(sqlite3* db) : db_(db) {}
    void release();
    sqlite3* db_ = nullptr;
    // Where the connection goes back when dropped; none: it is closed.
    std::shared_ptr<ConnectionPool> pool_;
    // Statements kept by prepare_cached; none until the first.
    std::shared_ptr<StatementCache> cache_;
};

// Idle configured connections of one database file, kept for reuse: opening a connection
// reads and parses the whole schema, which costs far more than a short query. A connection
// handed out is used by its holder alone; dropped, it comes back here unless it still has
// live statements or a transaction that cannot be rolled back, and a transaction left open
// is rolled back first, just as closing would.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    static std::shared_ptr<ConnectionPool> create(std::string path, std::size_t max_idle = 32);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // An idle connection, else a new one from Connection::open_configured.
    SqlResult<Connection> acquire();
    std::size_t idle() const;

    using Write = std::function<SqlResult<void>(Connection&)>;
    // Runs `write` on the pool's own writer connection, in one "BEGIN IMMEDIATE" … "COMMIT"
    // with the writes other threads hand over meanwhile, each in a savepoint of its own: a
    // write that fails rolls back its own changes only, and its failure is its result. Returns
    // once the transaction that holds it has committed; a failed commit fails every write in
    // it. Many small writes from many threads then cost one commit, taken by one connection
    // whose pages stay read, instead of a wait for the lock and a cold read each. `write` may
    // run on another caller's thread, must not end the transaction, and must neither call
    // write() itself nor write through another connection (the batch holds the write lock).
    SqlResult<void> write(const Write& write);
    // Writes handed over and not yet begun.
    std::size_t writes_queued() const;

private:
    friend class Connection;
    struct Writes;
    ConnectionPool(std::string path, std::size_t max_idle);
    void give_back(sqlite3* db, std::shared_ptr<StatementCache> cache);
    std::string path_;
    std::size_t max_idle_;
    mutable std::mutex mu_;
    std::vector<std::pair<sqlite3*, std::shared_ptr<StatementCache>>> idle_;
    std::unique_ptr<Writes> writes_;
};

// A prepared statement. Bind indices start at 1 as in SQLite.
class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& o) noexcept
        : stmt_(std::exchange(o.stmt_, nullptr)), conn_(o.conn_), names_(std::move(o.names_)),
          home_(std::move(o.home_)), sql_(std::move(o.sql_)) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    SqlResult<void> bind(int index, std::int64_t v);
    SqlResult<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    SqlResult<void> bind(int index, double v);
    SqlResult<void> bind(int index, std::string_view v);
    SqlResult<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    SqlResult<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    SqlResult<void> bind_blob(int index, const void* data, std::size_t size);
    SqlResult<void> bind_null(int index);
    template <typename T>
    SqlResult<void> bind(int index, const std::optional<T>& v) {
        if (!v) return bind_null(index);
        return bind(index, *v);
    }

    // Binds every argument in order, starting at parameter 1.
    template <typename... Args>
    SqlResult<void> bind_all(const Args&... args) {
        int i = 0;
        SqlResult<void> r;
        ((r = r ? bind(++i, args) : r), ...);
        return r;
    }

    // The index of a named parameter (":name" as written in the SQL), 0 when the statement
    // has none of that name; binding index 0 fails with SQLite's range error.
    int parameter_index(const char* name) const;

    // true when a row is ready, false when done.
    SqlResult<bool> step();
    // Steps until done, ignoring rows.
    SqlResult<void> run();
    SqlResult<void> reset();

    // Column access by name; the name must be one the query returns.
    int column_index(std::string_view name) const;
    bool is_null(std::string_view name) const;
    std::int64_t get_int(std::string_view name) const;
    double get_double(std::string_view name) const;
    std::string get_text(std::string_view name) const;
    std::vector<unsigned char> get_blob(std::string_view name) const;
    std::optional<std::int64_t> get_opt_int(std::string_view name) const;
    std::optional<double> get_opt_double(std::string_view name) const;
    std::optional<std::string> get_opt_text(std::string_view name) const;

    int column_count() const;
    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* s, sqlite3* c);
    void finish();
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* conn_ = nullptr;
    std::vector<std::string> names_;
    // A statement of prepare_cached: the cache it goes back to, under its SQL text.
    std::shared_ptr<StatementCache> home_;
    std::string sql_;
};

// Runs "BEGIN IMMEDIATE" and rolls back on destruction unless committed.
class Transaction {
public:
    static SqlResult<Transaction> immediate(Connection& c);
    static SqlResult<Transaction> deferred(Connection& c);
    Transaction(Transaction&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    // On failure the transaction is rolled back, so the connection stays usable.
    SqlResult<void> commit();
    void rollback();

private:
    explicit Transaction(Connection* c) : c_(c) {}
    Connection* c_ = nullptr;
};

}  // namespace sqlite_migrate
