#include "sqlite-migrate/sqlite.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/private_dir.hpp"

using sqlite_migrate::Connection;
using sqlite_migrate::SqliteFailure;

TEST(SqliteFailureText, FormsByWhatIsKnown) {
    struct Case {
        int code;
        std::string message;
        std::string text;
    } cases[] = {
        {1, "no such table: t", "no such table: t (code 1)"},
        {5, "", "an SQLite error (code 5)"},
        // Extended codes show as their primary code.
        {2067, "UNIQUE constraint failed: t.a", "UNIQUE constraint failed: t.a (code 19)"},
        {517, "", "an SQLite error (code 5)"},
        {1811, "boom", "boom (code 19)"},
        {0, "failed to process a string", "failed to process a string"},
        {0, "", "an SQLite error"},
    };
    for (const auto& c : cases) EXPECT_EQ((SqliteFailure{c.code, c.message}.text()), c.text) << c.message;
}

TEST(SqliteWrapper, RefusesNulBeforeSqlite) {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    std::string sql("SELECT 1;\0 DROP TABLE x", 23);
    auto e = c->exec(sql);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "failed to process a string");
    auto p = c->prepare(sql);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "failed to process a string");
}

TEST(SqliteWrapper, ReportsConnectionMessageAndCode) {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    auto e = c->exec("SELECT * FROM nowhere");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "no such table: nowhere (code 1)");
}

TEST(SqliteWrapper, TextShowsPrimaryCodeAndFailureKeepsExtended) {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE t (a INTEGER UNIQUE, b INTEGER NOT NULL); INSERT INTO t VALUES (1, 1);"));
    struct Case {
        const char* sql;
        int extended;
        const char* text;
    } cases[] = {
        {"INSERT INTO t VALUES (1, 2)", 2067, "UNIQUE constraint failed: t.a (code 19)"},
        {"INSERT INTO t VALUES (2, NULL)", 1299, "NOT NULL constraint failed: t.b (code 19)"},
    };
    for (const auto& k : cases) {
        auto e = c->exec(k.sql);
        ASSERT_FALSE(e) << k.sql;
        EXPECT_EQ(e.error().code, k.extended) << k.sql;
        EXPECT_EQ(e.error().text(), k.text) << k.sql;
    }
}

TEST(SqliteWrapper, NamedParameters) {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    auto st = c->prepare("SELECT :b || :a AS v");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->parameter_index(":b"), 1);
    EXPECT_EQ(st->parameter_index(":a"), 2);
    EXPECT_EQ(st->parameter_index(":c"), 0);
    ASSERT_TRUE(st->bind(st->parameter_index(":a"), "x"));
    ASSERT_TRUE(st->bind(st->parameter_index(":b"), "y"));
    // An unknown name binds nothing: SQLite's range error.
    EXPECT_FALSE(st->bind(st->parameter_index(":c"), "z"));
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->get_text("v"), "yx");
}

namespace {

// A database file in its own directory under the private scratch dir.
struct ScratchDb {
    std::filesystem::path dir;
    std::string path;
    ScratchDb() {
        static std::atomic<int> counter{0};
        auto base = common::private_temp_dir();
        if (!base) throw std::runtime_error(base.error());
        dir = *base / ("sqlite-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "t.sqlite").string();
        auto c = Connection::open_configured(path);
        if (!c || !c->exec("CREATE TABLE t (v INTEGER)")) throw std::runtime_error("scratch database");
    }
    ~ScratchDb() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::int64_t count() const {
        auto c = Connection::open(path);
        auto st = c->prepare("SELECT COUNT(*) AS n FROM t");
        return st && *st->step() ? st->get_int("n") : -1;
    }
};

}  // namespace

TEST(ConnectionPool, GivesBackCleanConnectionsOnly) {
    ScratchDb db;
    auto pool = sqlite_migrate::ConnectionPool::create(db.path, 2);
    sqlite3* first = nullptr;
    {
        auto c = pool->acquire();
        ASSERT_TRUE(c);
        first = c->raw();
        auto busy = c->prepare("PRAGMA busy_timeout");
        ASSERT_TRUE(busy && *busy->step());
        EXPECT_EQ(busy->get_int("timeout"), 5000);  // configured like open_configured
    }
    EXPECT_EQ(pool->idle(), 1u);
    {
        // Reused; a transaction left open is rolled back on the way back, as closing would.
        auto c = pool->acquire();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->raw(), first);
        EXPECT_EQ(pool->idle(), 0u);
        ASSERT_TRUE(c->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(db.count(), 0);
    {
        auto c = pool->acquire();
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->in_transaction());
        // A connection dropped while one of its statements lives is closed, not kept.
        auto st = c->prepare("SELECT v FROM t");
        ASSERT_TRUE(st);
        { Connection gone = std::move(*c); }
        EXPECT_EQ(pool->idle(), 0u);
    }
    {
        // No more than the cap stays idle.
        auto a = pool->acquire(), b = pool->acquire(), c = pool->acquire();
        ASSERT_TRUE(a && b && c);
    }
    EXPECT_EQ(pool->idle(), 2u);
    // Moving a pooled connection onto another gives the overwritten one back.
    {
        auto a = pool->acquire(), b = pool->acquire();
        ASSERT_TRUE(a && b);
        *a = std::move(*b);
        EXPECT_EQ(pool->idle(), 1u);
    }
    EXPECT_EQ(pool->idle(), 2u);
}

TEST(ConnectionPool, CachedStatementsComeBackResetAndTravelWithTheirConnection) {
    ScratchDb db;
    auto pool = sqlite_migrate::ConnectionPool::create(db.path, 2);
    sqlite3_stmt* compiled = nullptr;
    {
        auto c = pool->acquire();
        ASSERT_TRUE(c && c->exec("INSERT INTO t VALUES (1), (2), (3)"));
        auto st = c->prepare_cached("SELECT v FROM t WHERE v >= ? ORDER BY v");
        ASSERT_TRUE(st && st->bind(1, 2));
        ASSERT_TRUE(*st->step());  // left mid-way: reset when it goes back
        EXPECT_EQ(st->get_int("v"), 2);
        compiled = st->raw();
    }
    EXPECT_EQ(pool->idle(), 1u);  // an idle cached statement does not keep it from the pool
    {
        auto c = pool->acquire();
        ASSERT_TRUE(c);
        auto st = c->prepare_cached("SELECT v FROM t WHERE v >= ? ORDER BY v");
        ASSERT_TRUE(st);
        EXPECT_EQ(st->raw(), compiled);  // not compiled again
        // From the first row, with the old binding cleared (NULL matches nothing).
        EXPECT_FALSE(*st->step());
        ASSERT_TRUE(st->reset() && st->bind(1, 1) && *st->step());
        EXPECT_EQ(st->get_int("v"), 1);
        // The same text while the first is out: a statement of its own.
        auto second = c->prepare_cached("SELECT v FROM t WHERE v >= ? ORDER BY v");
        ASSERT_TRUE(second);
        EXPECT_NE(second->raw(), compiled);
        { auto third = std::move(*second); }
        ASSERT_TRUE(c->exec("INSERT INTO t VALUES (4)"));
    }
    EXPECT_EQ(db.count(), 4);
    {
        // A connection dropped while a cached statement is out is closed, not kept, and the
        // statement, dropped after it, is finalised.
        auto c = pool->acquire();
        ASSERT_TRUE(c);
        auto st = c->prepare_cached("SELECT v FROM t");
        ASSERT_TRUE(st);
        const auto idle = pool->idle();
        { Connection gone = std::move(*c); }
        EXPECT_EQ(pool->idle(), idle);
    }
    // Without a pool the cache lives and ends with the connection.
    auto plain = Connection::open(db.path);
    ASSERT_TRUE(plain);
    for (int i = 0; i < 2; ++i) {
        auto st = plain->prepare_cached("SELECT COUNT(*) AS n FROM t");
        ASSERT_TRUE(st && *st->step());
        EXPECT_EQ(st->get_int("n"), 4);
    }
}

TEST(ConnectionPool, BeginImmediateWaitsForTheLockWithinItsBudget) {
    ScratchDb db;
    auto holder = Connection::open_configured(db.path);
    auto waiter = Connection::open_configured(db.path);
    ASSERT_TRUE(holder && waiter);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    // Held past the budget: busy.
    auto t0 = std::chrono::steady_clock::now();
    auto r = waiter->begin_immediate(std::chrono::milliseconds(150));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_busy());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    // Released while it waits: it gets the lock, and keeps the busy time-out it was given.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)holder->exec("COMMIT");
    });
    r = waiter->begin_immediate(std::chrono::milliseconds(5000));
    release.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(waiter->in_transaction());
    ASSERT_TRUE(waiter->exec("COMMIT"));
    auto busy = waiter->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(busy && *busy->step());
    EXPECT_EQ(busy->get_int("timeout"), 5000);
}

namespace {

// Inserts `v` into t on the writer's connection.
sqlite_migrate::SqlResult<void> insert(Connection& c, std::int64_t v) {
    auto st = c.prepare_cached("INSERT INTO t (v) VALUES (?)");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, v); !b) return b;
    return st->run();
}

// Holds the pool's writer inside a write until released, so that the writes handed over
// meanwhile queue and run as one batch.
struct HeldWriter {
    std::promise<void> running, release;
    std::future<sqlite_migrate::SqlResult<void>> done;
    explicit HeldWriter(sqlite_migrate::ConnectionPool& pool) {
        auto go = release.get_future().share();
        done = std::async(std::launch::async, [&pool, this, go] {
            return pool.write([&](Connection& c) {
                running.set_value();
                go.wait();
                return insert(c, -1);
            });
        });
        running.get_future().wait();
    }
    void queue_then_release(sqlite_migrate::ConnectionPool& pool, std::size_t n) {
        while (pool.writes_queued() < n) std::this_thread::yield();
        release.set_value();
    }
};

}  // namespace

TEST(ConnectionPoolWrites, EachWriteOfABatchKeepsOrLosesOnlyItsOwnChanges) {
    ScratchDb db;
    ASSERT_TRUE(Connection::open(db.path)->exec("CREATE UNIQUE INDEX t_v ON t (v)"));
    auto pool = sqlite_migrate::ConnectionPool::create(db.path, 2);
    HeldWriter held(*pool);
    // Queued in this order behind the held write: a write, one that writes a row and then
    // fails (its row must go), and a write that sees the rows of the writes before it.
    auto first = std::async(std::launch::async, [&] { return pool->write([](Connection& c) { return insert(c, 1); }); });
    while (pool->writes_queued() < 1) std::this_thread::yield();
    auto failing = std::async(std::launch::async, [&] {
        return pool->write([](Connection& c) -> sqlite_migrate::SqlResult<void> {
            if (auto r = insert(c, 2); !r) return r;
            return insert(c, 1);  // taken by the first write
        });
    });
    while (pool->writes_queued() < 2) std::this_thread::yield();
    std::int64_t seen = -2;
    auto third = std::async(std::launch::async, [&] {
        return pool->write([&](Connection& c) -> sqlite_migrate::SqlResult<void> {
            auto st = c.prepare("SELECT COUNT(*) AS n FROM t");
            if (!st) return std::unexpected(st.error());
            if (auto row = st->step(); !row) return std::unexpected(row.error());
            seen = st->get_int("n");
            return insert(c, 3);
        });
    });
    held.queue_then_release(*pool, 3);
    ASSERT_TRUE(held.done.get());
    ASSERT_TRUE(first.get());
    auto f = failing.get();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code, 2067);  // its own failure, UNIQUE
    ASSERT_TRUE(third.get());
    EXPECT_EQ(seen, 2);  // the held write's row and the first's; not the failed write's
    auto c = Connection::open(db.path);
    auto st = c->prepare("SELECT group_concat(v, ',') AS vs FROM (SELECT v FROM t ORDER BY v)");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->get_text("vs"), "-1,1,3");

    // Many threads at once: every write lands, once.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                if (!pool->write([&](Connection& w) { return insert(w, 1000 + t * 50 + i); })) ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(db.count(), 3 + 400);
}

TEST(ConnectionPoolWrites, AWriteThatEndsTheTransactionFailsItsWholeBatch) {
    ScratchDb db;
    auto pool = sqlite_migrate::ConnectionPool::create(db.path, 2);
    HeldWriter held(*pool);
    auto before = std::async(std::launch::async, [&] { return pool->write([](Connection& c) { return insert(c, 1); }); });
    while (pool->writes_queued() < 1) std::this_thread::yield();
    auto ender = std::async(std::launch::async, [&] {
        return pool->write([](Connection& c) { return c.exec("ROLLBACK"); });
    });
    held.queue_then_release(*pool, 2);
    ASSERT_TRUE(held.done.get());  // its own batch, committed
    // The earlier write's row went with the transaction: neither may report success.
    EXPECT_FALSE(before.get());
    EXPECT_FALSE(ender.get());
    EXPECT_EQ(db.count(), 1);
    // The writer goes on; a write alone in its batch that fails leaves nothing either.
    ASSERT_TRUE(pool->write([](Connection& c) { return insert(c, 2); }));
    EXPECT_EQ(db.count(), 2);
    auto alone = pool->write([](Connection& c) -> sqlite_migrate::SqlResult<void> {
        if (auto r = insert(c, 3); !r) return r;
        return c.exec("INSERT INTO no_such_table VALUES (1)");
    });
    ASSERT_FALSE(alone);
    EXPECT_NE(alone.error().message.find("no_such_table"), std::string::npos);
    EXPECT_EQ(db.count(), 2);
    ASSERT_TRUE(pool->write([](Connection& c) { return insert(c, 4); }));
    EXPECT_EQ(db.count(), 3);
}
