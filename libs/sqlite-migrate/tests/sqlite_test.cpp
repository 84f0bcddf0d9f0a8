#include "sqlite-migrate/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>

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
